#include "output_tap/tmux_tap.h"

namespace brek::output_tap::tmux_tap {

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string script_with_managed_tools(std::string_view tmux_binary, std::string_view target, bool remote,
                                      std::string_view socket_name, bool managed_tools) {
    std::string s;
    if (remote)
        s += managed_tools ? "export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n"
                           : "export PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n";
    s += "TX=" + single_quoted(tmux_binary) + "\n";
    s += "T=" + single_quoted(target) + "\n";
    s += "K=" + single_quoted(socket_name) + "\n";
    s += R"SH(umask 077
t() { "$TX" -L "$K" "$@"; }
P=$(t display-message -p -t "$T" '#{pane_id}' 2>/dev/null) || exit 1
case "$P" in %*) ;; *) exit 1 ;; esac
case "${P#%}" in ''|*[!0-9]*) exit 1 ;; esac
D=$(mktemp -d "${BREK_TAP_DIR:-/tmp}/brek-tap.XXXXXX") || exit 1
F="$D/output"
mkfifo -m 600 "$F" || { rmdir "$D"; exit 1; }
TOKEN="brek-tap-$$"
C=
cleanup() {
  if [ "$(t show-options -p -v -t "$P" @brek_output_tap_owner 2>/dev/null)" = "$TOKEN" ]; then
    t pipe-pane -t "$P" 2>/dev/null
    t set-option -p -u -t "$P" @brek_output_tap_owner 2>/dev/null
  fi
  [ -n "$C" ] && kill "$C" 2>/dev/null
  rm -f "$F"
  rmdir "$D" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP
PIPED=$(t display-message -p -t "$P" '#{pane_pipe}' 2>/dev/null)
OWNER=$(t show-options -p -v -t "$P" @brek_output_tap_owner 2>/dev/null)
if [ "$PIPED" != 1 ] || [ -n "$OWNER" ]; then
  t set-option -p -t "$P" @brek_output_tap_owner "$TOKEN" || exit 1
  Q=$(printf '%s' "$F" | sed "s/'/'\\\\''/g")
  t pipe-pane -t "$P" "exec cat >> '$Q'" || exit 1
fi
[ "$(t show-options -p -v -t "$P" @brek_output_tap_owner 2>/dev/null)" = "$TOKEN" ] || exit 2
cat "$F" &
C=$!
wait "$C"
)SH";
    return s;
}

}  // namespace brek::output_tap::tmux_tap
