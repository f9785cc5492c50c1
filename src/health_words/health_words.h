#pragma once
// Reading how long someone slept and how much they drank from their own
// words ("about six and a half, and 2 litres", "7h 30", "8 glasses"). A small
// fixed English vocabulary; a phrase that does not name exactly the amounts
// asked for is refused rather than guessed at.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::health_words {

enum class Kind { Hours, Litres, Bare, Unknown };

struct Piece {
    Kind kind;
    double value = 0;
};

struct SleepAndWater {
    std::optional<double> sleep;
    std::optional<double> water;
};

std::vector<std::string> tokens(std::string_view phrase);
std::vector<Piece> pieces(std::string_view phrase);
std::optional<SleepAndWater> sleep_and_water(std::string_view phrase);
std::optional<double> hours(std::string_view phrase);
std::optional<double> litres(std::string_view phrase);

std::optional<double> word(std::string_view token);
bool is_hour(std::string_view token);
bool is_minute(std::string_view token);
bool is_litre(std::string_view token);
bool is_ml(std::string_view token);

// To the nearest hundredth, halves away from zero.
double round2(double value);

}  // namespace brek::health_words
