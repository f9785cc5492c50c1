#include "tmux_tap.h"

#include "base/text.h"
namespace brek::tmux_tap {

namespace {

}  // namespace

std::string script_with_managed_tools(std::string_view tmux_executable, std::string_view target, bool export_path,
                                      std::string_view socket_name, bool node_tools) {
    std::string out;
    if (export_path) {
        out += node_tools ? "export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n"
                          : "export PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n";
    }
    out += "TX=" + text::shell_quote(tmux_executable) + "\n";
    out += "T=" + text::shell_quote(target) + "\n";
    out += "K=" + text::shell_quote(socket_name) + "\n";
    // The pipe's writer blocks opening the FIFO until a reader opens it, and
    // the reader may be gone first: the writer leaves its pid in the tap's
    // folder so the clean-up ends it whatever state it is in. A writer that
    // starts after the clean-up finds no FIFO and creates a plain file instead.
    out += R"TAP(P=$("$TX" -L "$K" display-message -p -t "$T" '#{pane_id}') || exit 1
case "$P" in %*) N=${P#%}; case "$N" in ''|*[!0-9]*) exit 1;; esac;; *) exit 1;; esac
umask 077
D=$(mktemp -d "${BREK_TAP_DIR:-/tmp}/brek-tap.XXXXXX") || exit 1
F="$D/output"
O="brek-tap-$$"
mkfifo "$F" || { rmdir "$D"; exit 1; }
R=
cleanup() {
  "$TX" -L "$K" if-shell -F -t "$P" "#{==:#{@brek_output_tap_owner},$O}" "pipe-pane -t '$P' ; set-option -pu -t '$P' @brek_output_tap_owner" 2>/dev/null || true
  rm -f "$F"
  W=
  [ -f "$D/writer" ] && read -r W < "$D/writer"
  case "$W" in ''|*[!0-9]*) ;; *) kill "$W" 2>/dev/null;; esac
  [ -n "$R" ] && kill "$R" 2>/dev/null
  rm -f "$D/writer"
  rmdir "$D" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP
"$TX" -L "$K" if-shell -F -t "$P" '#{||:#{==:#{pane_pipe},0},#{!=:#{@brek_output_tap_owner},}}' "set-option -p -t '$P' @brek_output_tap_owner $O ; pipe-pane -t '$P' 'echo \$\$ > $D/writer && exec cat >> $F'" || exit 1
[ "$("$TX" -L "$K" show-options -p -v -t "$P" @brek_output_tap_owner 2>/dev/null)" = "$O" ] || exit 2
cat "$F" &
R=$!
wait $R
)TAP";
    return out;
}

std::string script(std::string_view tmux_executable, std::string_view target, bool export_path,
                   std::string_view socket_name) {
    return script_with_managed_tools(tmux_executable, target, export_path, socket_name, false);
}

}  // namespace brek::tmux_tap
