#pragma once
// Pieces shared by the three extractors of rune_ts (not for other modules).

#include "rune_ts/rune_ts.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::rune_ts::detail {

inline constexpr std::string_view kLogTarget = "brek_core::rune_ts";

// The file's text and whether all of it is UTF-8, so that a node's text can be
// checked by its two ends instead of byte by byte.
class Source {
public:
    explicit Source(std::string_view text);
    std::string_view text() const { return m_text; }
    // The node's text when it reads as UTF-8.
    std::optional<std::string_view> node_text(TSNode node) const;

private:
    std::string_view m_text;
    bool m_valid = false;
};

inline std::string_view kind(TSNode node) {
    return ts_node_type(node);
}
inline uint32_t line_of(TSNode node) {
    return ts_node_start_point(node).row + 1;
}
std::optional<TSNode> field(TSNode node, std::string_view name);
// A node's children in order, read with one cursor (indexing them is quadratic).
std::vector<TSNode> named_children(TSNode node);
std::vector<TSNode> all_children(TSNode node);
std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view wanted);

// A node's named siblings, so docs can look back without asking the tree for
// each previous sibling (which walks the parent from its start every time).
struct Siblings {
    std::shared_ptr<const std::vector<TSNode>> list;
    size_t index = 0;

    // The named siblings before the node, nearest first.
    template <typename F>
    void for_each_previous(F&& visit) const {
        if (!list) return;
        for (size_t i = index; i-- > 0;)
            if (!visit((*list)[i])) return;
    }
    // The siblings of a node found from its parent (for callers outside a walk).
    static Siblings of(TSNode node);
};

// What every symbol of one file shares.
struct FileContext {
    const Source& src;
    std::string_view project;
    std::string_view file;
};

std::string body(TSNode node, const Source& src);
// A symbol declared by the node (file, project, line, body and the doc given);
// the caller names it.
Symbol symbol_at(TSNode node, const FileContext& cx, std::string doc);
const Symbol* find_symbol(const std::vector<Symbol>& symbols, std::string_view file, TSNode node, const Source& src);
std::optional<std::string> last_identifier(TSNode node, const Source& src);
void call_edges(TSNode node, const Source& src, const Symbol& enclosing, std::vector<CodeEdge>& edges);
std::string rust_doc(const Siblings& siblings, const Source& src);
std::string swift_doc(const Siblings& siblings, const Source& src);

// Pre-order walk without recursion. `visit` gets each node with the state its
// parent passed down and its siblings, and returns the state for its named
// children, or nothing to leave them unvisited.
template <typename State>
void walk(TSNode root, State initial,
          const std::function<std::optional<State>(TSNode, const State&, const Siblings&)>& visit) {
    struct Frame {
        TSNode node;
        std::shared_ptr<const State> state;
        Siblings siblings;
    };
    std::vector<Frame> stack;
    stack.push_back({root, std::make_shared<const State>(std::move(initial)), {}});
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        auto next = visit(frame.node, *frame.state, frame.siblings);
        if (!next) continue;
        auto kids = std::make_shared<const std::vector<TSNode>>(named_children(frame.node));
        if (kids->empty()) continue;
        auto shared = std::make_shared<const State>(std::move(*next));
        for (size_t i = kids->size(); i-- > 0;) stack.push_back({(*kids)[i], shared, Siblings{kids, i}});
    }
}

// Every node below and including `root`, pre-order, named ones only, walked
// with one cursor of its own (no recursion, no allocation per node).
template <typename F>
void for_each_named_descendant(TSNode root, F&& visit) {
    visit(root);
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    bool descend = true;
    while (true) {
        if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
        } else if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        } else if (ts_tree_cursor_goto_parent(&cursor)) {
            descend = false;
            continue;
        } else {
            break;
        }
        descend = true;
        TSNode node = ts_tree_cursor_current_node(&cursor);
        if (ts_node_is_named(node)) visit(node);
    }
    ts_tree_cursor_delete(&cursor);
}

// A parsed file; owns its tree.
class Parsed {
public:
    enum class Outcome { Refused, NoTree, Tree };
    Outcome outcome = Outcome::Refused;
    TSNode root() const { return ts_tree_root_node(m_tree.get()); }

    // Parses the text with the language's grammar, logging a refused grammar
    // with the language name as the warning shows it.
    static Parsed parse(Language language, const std::filesystem::path& path, std::string_view text);

private:
    struct TreeDeleter {
        void operator()(TSTree* t) const { ts_tree_delete(t); }
    };
    std::unique_ptr<TSTree, TreeDeleter> m_tree;
};

// Steps 5 to 9 of the pipeline: sort the symbols, run the edge walk over
// them (after any edges already found), add containment, sort and
// de-duplicate the edges.
FileGraph finish(std::vector<Symbol> symbols, std::vector<CodeEdge> edges,
                 const std::function<void(const std::vector<Symbol>&, std::vector<CodeEdge>&)>& edge_walk);

}  // namespace brek::rune_ts::detail
