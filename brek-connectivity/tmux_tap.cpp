#include "tmux_tap.h"

namespace brek::tmux_tap {

namespace {

std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::string script_with_managed_tools(std::string_view tmux_executable, std::string_view target, bool export_path,
                                      std::string_view socket_name, bool node_tools) {
    std::string out;
    if (export_path) {
        out += node_tools ? "export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n"
                          : "export PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\n";
    }
    out += "TX=" + quoted(tmux_executable) + "\n";
    out += "T=" + quoted(target) + "\n";
    out += "K=" + quoted(socket_name) + "\n";
    out += R"TAP(P=$("$TX" -L "$K" display-message -p -t "$T" '#{pane_id}') || exit 1
case "$P" in %*) N=${P#%}; case "$N" in ''|*[!0-9]*) exit 1;; esac;; *) exit 1;; esac
D=$(mktemp -d /tmp/brek-tap.XXXXXX) || exit 1
F="$D/output"
O="brek-tap-$$"
mkfifo "$F" || { rmdir "$D"; exit 1; }
cleanup() {
  "$TX" -L "$K" if-shell -F -t "$P" "#{==:#{@brek_output_tap_owner},$O}" "pipe-pane -t '$P' ; set-option -pu -t '$P' @brek_output_tap_owner" 2>/dev/null || true
  rm -f "$F"
  rmdir "$D" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP
"$TX" -L "$K" if-shell -F -t "$P" '#{||:#{==:#{pane_pipe},0},#{!=:#{@brek_output_tap_owner},}}' "set-option -p -t '$P' @brek_output_tap_owner $O ; pipe-pane -t '$P' 'exec cat >> $F'" || exit 1
[ "$("$TX" -L "$K" show-options -p -v -t "$P" @brek_output_tap_owner 2>/dev/null)" = "$O" ] || exit 2
cat "$F" &
wait $!
)TAP";
    return out;
}

std::string script(std::string_view tmux_executable, std::string_view target, bool export_path,
                   std::string_view socket_name) {
    return script_with_managed_tools(tmux_executable, target, export_path, socket_name, false);
}

}  // namespace brek::tmux_tap
