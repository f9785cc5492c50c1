// The catalogue entries that let agents see and act on the Mac and its files:
// the screen's picture and text, files shown and read, files of the Mac read
// or copied from any machine, named Mac intents, Brek's browser, and Chrome
// and native apps driven through their accessibility trees. Their handlers
// join the table from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;

constexpr const char* kOnlyHere = "Only agents on this Mac may use it.";

json scroll_direction() { return with_enum(prop("string", "Scroll direction (for 'scroll' action)."), {"up", "down"}); }
json scroll_pixels() { return prop("integer", "Scroll amount in pixels (for 'scroll' action, default 500)."); }

json screenshot() {
    return entry("screenshot", "Take a screenshot of the current screen. Returns the image as PNG. Use for visual debugging.",
                 json::object(), Required::Absent);
}

json browser() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Browser action to perform."),
                            {"navigate", "reload", "back", "forward", "get_url", "scroll", "execute_js", "get_text",
                             "screenshot"});
    p["session"] = prop("string", kFromSession);
    p["url"] = prop("string", "URL to open (for 'navigate' action).");
    p["direction"] = scroll_direction();
    p["pixels"] = scroll_pixels();
    p["script"] = prop("string", "JavaScript to execute (for 'execute_js' action).");
    return entry("browser",
                 "Show a web page to the user in Brek's browser (Chrome, the same browser the `web` tool drives). Web "
                 "pages no longer open on the Dashboard's preview page. Actions: navigate (open a URL and bring that "
                 "Chrome window forward; a remote agent's localhost URL is port-forwarded first), reload, back, "
                 "forward, get_url, scroll, execute_js, get_text, screenshot — these act on Brek's browser's current "
                 "tab. To click or fill on the page, use the `web` tool.",
                 std::move(p), Required::Listed, {"action"});
}

json file_preview() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Preview action to perform."),
                            {"open", "close", "get_path", "scroll", "screenshot", "keep", "pages", "page_open"});
    p["about"] = prop("string",
                      "open / keep: one line saying what this is, for the pages library (e.g. 'Listening page for the "
                      "14 Nov meeting, Spanish lines marked').");
    p["goal"] = prop("string", "open / keep: the goal it belongs to (G-n). Omit to use your one in-progress goal.");
    p["query"] = prop("string", "pages: words that must all appear in the title, description, project, goal or path.");
    p["project"] = prop("string", "pages: only this project.");
    p["limit"] = prop("integer", "pages: at most this many (default 20).");
    p["id"] = prop("integer", "page_open: the page's id from `pages`.");
    p["session"] = prop("string", kFromSession);
    p["path"] = prop("string",
                     "File path to open (for 'open' action). A path ON YOUR OWN MACHINE — if you are on a remote, the "
                     "file is fetched to the Mac automatically.");
    p["machine_id"] = prop("string",
                           "Machine the path belongs to. Omit — it defaults to YOUR machine, resolved from your "
                           "session.");
    p["direction"] = scroll_direction();
    p["pixels"] = scroll_pixels();
    return entry(
        "file_preview",
        "Show a file to the user. Where it opens depends on what the user is looking at: if they are in YOUR window "
        "(your terminal is on screen), it opens as a side panel beside your terminal, and the reply says `beside your "
        "terminal`; the user can close it or pop it out. Otherwise it opens on the Dashboard's preview page. Plays "
        "audio (mp3, m4a, wav, aac, aiff, flac) and video (mp4, mov, m4v) with play/pause and a scrubber; also PDF, "
        "images, markdown, HTML, code, CSV, office documents.\n\n"
        "Actions: open (beside your terminal when the user is in your window; on the preview page at once when you "
        "are the agent the user is working with; otherwise the user is asked first and the reply says `asked`), close "
        "(your open files, beside the terminal and on the preview page), get_path, scroll (for audio/video: seeks, 100 "
        "px = 1 s), screenshot (for video: the current frame). On the preview page up to 3 previews are open at once "
        "as tabs; the user sees one at a time. For web pages use `browser`.\n\n"
        "PAGES LIBRARY: every file you open (and every session_control show_preview of a file) is recorded with its "
        "title, project, goal, agent, Mac and date; a file in /tmp, a scratchpad or split-fixture is copied, with the "
        "files it references (audio, images, CSS), to Brek's pages folder so it outlives a restart. Pass `about` (one "
        "line: what it is) and `goal` (G-n) when you open it. keep (record a file without opening it, e.g. made while "
        "the user is away), pages (list newest first; `query` words, `project`, `limit`), page_open (`id`: open a "
        "recorded page again from its kept copy). The user also sees the library on a page served to their own "
        "tailnet.",
        std::move(p), Required::Listed, {"action"});
}

json document() {
    json p = json::object();
    p["path"] = prop("string", "Path on your machine to a supported document.");
    p["machine_id"] = prop("string", "Machine the path belongs to. Omit to use the caller's machine.");
    p["max_chars"] = prop("integer", "Maximum Markdown characters returned. Default 200000; range 1000–1000000.");
    return entry("document",
                 "Extract an office document, ebook, CSV, or text-based PDF as GitHub-Flavored Markdown. Runs locally "
                 "with no upload. Scanned/image-only PDFs require OCR and are not supported by this tool.",
                 std::move(p), Required::Listed, {"path"});
}

json transfer_file() {
    json p = json::object();
    p["from_machine"] = prop("string",
                             "Source machine ID (e.g. 'host', 'do-dev-cloud'). Default: 'host' (the Mac running Brek "
                             "Terminal).");
    p["from_path"] = prop("string", "Absolute path on the source machine.");
    p["to_machine"] = prop("string", "Destination machine ID. Required.");
    p["to_path"] = prop("string", "Absolute path on the destination machine.");
    p["from_session"] = prop("string",
                             "Audit trail. Omit — the app fills this in from your session automatically. Pass it only "
                             "to act as a different pane.");
    p["from_session_id"] = prop("integer", "YOUR tmux_sessions.id (preferred over name+machine).");
    p["job"] = prop("integer",
                    "the job number a long copy replied with. Give only this to read that copy's result (waits up to "
                    "45 s).");
    return entry(
        "transfer_file",
        "Copy a file between machines connected to Brek Terminal. Relays through the local Mac. Either side can be "
        "'local'. Use absolute paths; ~ is resolved on the target. Typical use: pull a file from a remote dev box to "
        "local, or push a generated artifact from one machine to another.\n\n"
        "BIG FILES: each copy has its own ssh connection, is written as <to_path>.brek-part and renamed only when its "
        "size and SHA-256 match the source, so a half-copied file never sits at to_path. A copy still running after "
        "~45 s goes on in the background and the reply gives its job number: call transfer_file {job: N} for the "
        "result (each call waits up to 45 s). Asking for the same copy again while it runs joins it; after a failure "
        "it resumes from the part already copied.",
        std::move(p), Required::Listed, {});
}

json mac_files() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "list | read | find. Default: list."), {"list", "read", "find"});
    p["path"] = prop("string",
                     "Absolute path ON THE MAC, or ~-relative. Directory for 'list'/'find', file for 'read'. Defaults "
                     "to the Mac's home dir for list/find.");
    p["query"] = prop("string", "Filename substring to match (required for 'find', case-insensitive).");
    p["max_bytes"] = prop("integer", "Read cap in bytes. Default 100000; range 1000-2000000.");
    p["limit"] = prop("integer", "Max entries/matches returned. Default 200.");
    return entry("mac_files",
                 "Browse and read files on the Mac running Brek Terminal, from ANY machine. Use this when you are on a "
                 "remote box and need something that lives on the Mac. Actions: list (directory entries), read (text "
                 "file contents), find (match filenames under a root). Confined to the Mac's home dir, /tmp and "
                 "/Volumes; credential stores are refused. To get a copy onto your own machine instead of reading it "
                 "here, use transfer_file with from_machine='host'.",
                 std::move(p), Required::Listed, {"action"});
}

json ocr_screenshot() {
    json p = json::object();
    p["query"] = prop("string", "What you are looking for on screen. Omit to get all text.");
    p["limit"] = prop("integer",
                      "With query: how many lines to return, best first (default 15). A screen with no more lines than "
                      "this comes back whole, in screen order.");
    return entry("ocr_screenshot",
                 "Take a screenshot and extract all text from the screen. Returns recognized text, not an image. Use "
                 "this instead of regular screenshots when you need to read screen content. Only use screenshot when "
                 "you truly need the visual layout. With `query`, returns only the lines most like it (ranked by the "
                 "local Tembra text model; word overlap when it is not loaded), which costs far fewer tokens than the "
                 "whole screen.",
                 std::move(p), Required::Absent);
}

json mac() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"list", "run", "permissions"});
    p["domain"] = prop("string", "For 'list': only intents in this domain (the part before the dot).");
    p["intent"] = prop("string", "For 'run': the intent name from 'list', e.g. 'calendar.read'.");
    p["args"] = prop("object", "For 'run': the intent's arguments, e.g. {\"from\":\"2026-09-25\",\"to\":\"2026-09-26\"}.");
    return entry(
        "mac",
        std::string("Control this Mac through named intents with typed args: calendar, reminders, notes, mail, "
                    "messages, slack, music, contacts, files, maps, weather, clock (alarms/timers), apps "
                    "(launch/quit/open), display, sound, appearance, network, screen, battery.\n"
                    "Actions:\n"
                    " - 'list': the intents, each with effect (read|write|guarded), summary, required args, and "
                    "whether it asks the user first. Optional `domain` (e.g. 'calendar').\n"
                    " - 'run': run one intent: `intent` (e.g. 'reminders.create') + `args` ({title, due}). A write "
                    "returns its `revert` (the intent + args that undo it). Sends and deletes (mail.send, "
                    "mail.smtp_send, mail.reply, messages.send, slack.post, calendar.delete, reminders.delete) show "
                    "the user an Allow/Deny panel first; no answer in 120 s is a deny. 'guarded' intents never run for "
                    "real.\n"
                    " - 'permissions': which macOS privacy grants Brek Terminal has.\n") +
            kOnlyHere,
        std::move(p), Required::Listed, {});
}

json web() {
    json field = json::object();
    field["type"] = "object";
    field["properties"] = json{{"ref", {{"type", "string"}}}, {"value", {{"type", "string"}}}};
    json p = json::object();
    p["action"] = with_enum(json{{"type", "string"}},
                            {"open", "navigate", "observe", "click", "fill", "select", "key", "scroll", "wait", "step",
                             "text", "evaluate", "tabs", "switch_tab", "screenshot", "locate", "check_fields", "note",
                             "notes", "close"});
    p["url"] = prop("string", "For open/navigate. A bare host name opens over HTTPS.");
    p["x"] = prop("number", "For click without a ref: CSS px from the viewport's left, from 'locate'.");
    p["y"] = prop("number", "For click without a ref: CSS px from the viewport's top, from 'locate'.");
    p["expect"] = prop("string",
                       "For click by x/y: the candidate's `expect` from 'locate'; refused if another element is there "
                       "now.");
    p["scroll"] = array_of("number",
                           "For click by x/y: the `scroll` [x, y] 'locate' returned; refused if the page has scrolled "
                           "since.");
    p["fields"] = prop("array",
                       "For check_fields: the fields and the values you meant; default: the ones you filled on this "
                       "page.");
    p["fields"]["items"] = std::move(field);
    p["ref"] = prop("string", "For click/fill/select (and wait): an element ref from the latest observe, e.g. 'e12'.");
    p["text"] = prop("string",
                     "For fill: the text to type (for step: text you mean to type next). For wait: words to wait for on "
                     "the page. For locate: the words shown on screen (a price, a seat number, a label).");
    p["state"] = with_enum(prop("string",
                                "For wait: with `text`, appears (default) or gone; with `ref`, enabled (default), "
                                "visible or gone."),
                           {"appears", "gone", "enabled", "visible"});
    p["timeout"] = prop("integer", "For wait: seconds, default 10, at most 30.");
    p["submit"] = prop("boolean", "For fill: press Enter after typing.");
    p["value"] = prop("string", "For select: option value or visible text.");
    p["key"] = prop("string",
                    "For key: Enter, Tab, Escape, Backspace, Delete, Space, ArrowUp/Down/Left/Right, PageUp/Down, Home, "
                    "End.");
    p["dy"] = prop("integer", "For scroll: pixels, positive = down (default 600).");
    p["query"] = prop("string", "For observe: score every element against this with Tembra and sort the list by score.");
    p["min_score"] = prop("number", "For observe with a query: keep only lines scoring at least this (0-1).");
    p["limit"] = prop("integer", "For observe: max lines (default 150); for step: default 20.");
    p["goal"] = prop("string", "For step: what the agent is trying to do on this page; the list is ranked against it.");
    p["code"] = prop("string", "For evaluate: a JavaScript expression (promises are awaited).");
    p["tab_id"] = prop("string", "For switch_tab: an id from 'tabs'.");
    p["max_chars"] = prop("integer", "For text: default 6000.");
    return entry(
        "web",
        std::string(
            "Drive a real Chrome (Brek's own profile, separate from the user's browser) by reading the page's "
            "accessibility tree, not pixels. Typical loop: open {url} -> observe -> click/fill a `ref` -> observe "
            "again. Tembra (EmbeddingGemma, on this Mac) can score the list against your goal (observe {query} or step "
            "{goal}), but it never chooses or acts: you pick the ref and call click/fill.\n"
            "Actions:\n"
            " - 'open' {url?} / 'navigate' {url}: load a page.\n"
            " - 'observe' {query?, limit?, min_score?}: list interactive elements as lines like `e12 button \"Add to "
            "cart\"`; an unnamed field shows the text beside it as `near \"...\"`. Refs are valid until the page "
            "changes. With a query, Tembra scores each element against it: the line ends ` tembra=0.812 #3` (score, "
            "rank) and the list is sorted by score; min_score drops lower and unscored lines. Without a query the list "
            "is in page order.\n"
            " - 'click' {ref}, 'fill' {ref, text, submit?}, 'select' {ref, value} (native <select>), 'key' {key: "
            "Enter|Tab|Escape|ArrowDown|...}, 'scroll' {dy}.\n"
            "   Each act reports `effect`: navigated | dom_changed | no_effect (a changed field value or checkbox "
            "counts as dom_changed). A JavaScript alert is answered OK, a confirm or prompt Cancel, and the act "
            "reports it under `dialog`.\n"
            " - 'wait' {text, state?: appears|gone} or {ref, state?: enabled|visible|gone}, timeout? (s, default 10): "
            "wait for a page change instead of sleeping; reports met and waited_ms.\n"
            " - 'step' {goal, text?, limit?}: the element list ranked by Tembra against the goal (top 20 by default), "
            "with a hint when there is a search box for `text`. It never clicks or fills (there is no execute) and "
            "does not judge when the goal is done.\n"
            " - 'text' {max_chars?}: the page's visible text. 'evaluate' {code}: run JavaScript. 'tabs', 'switch_tab' "
            "{tab_id}, 'close'.\n"
            " - 'screenshot': saves a PNG and returns its path. Vision is the LAST resort; use observe first.\n"
            " - When refs fail (no element for the control, a nameless icon, a ref that does nothing twice: the act's "
            "`hint` says so): 'locate' {text}: Apple OCR of the viewport finds those words on screen and returns "
            "candidates with x/y (CSS px), the element there, `expect` and `scroll`. Then 'click' {x, y, expect, "
            "scroll}: clicks that point; refused if the page scrolled or something else is on top. The result has "
            "`after` (the element's state) and `after_text` (OCR around the point). A click by x/y NEVER presses pay, "
            "submit, book, sign up, OTP or a form's submit button (no confirm): leave those steps to the user.\n"
            " - 'check_fields' {fields?: [{ref, value}]}: before you stop on a form, does every field SHOW what you "
            "meant? Each field is cropped from a screenshot and read by OCR, and its DOM value read too: verdict "
            "shown_ok | shown_wrong | not_visible, dom_ok, and a hint naming the fields to fix. With no fields: the "
            "ones you filled (fill, select) on this page.\n"
            " - Site notes: open/navigate return `site_notes`, playbooks earlier agents wrote for this site. After a "
            "task, save yours: 'note' {text: \"## Task / ## Steps / ## Friction / ## Quirks\"}; 'notes' {url?} lists "
            "them.\n"
            "Every act, step and ranked observe is logged as training data. ") +
            kOnlyHere,
        std::move(p), Required::Listed, {"action"});
}

json app() {
    json p = json::object();
    p["action"] = with_enum(json{{"type", "string"}},
                            {"apps", "observe", "click", "fill", "menu", "key", "step", "read", "click_text"});
    p["app"] = prop("string", "App name or bundle id, e.g. \"Finder\" or \"com.apple.Notes\". Remembered after the first call.");
    p["ref"] = prop("string", "For click/fill: a ref from the latest observe, e.g. 'a12'.");
    p["text"] = prop("string", "For fill (and step with execute): the text to type. For click_text: the words shown on screen.");
    p["nth"] = prop("integer", "For click_text when the words appear more than once: 1 = top-most.");
    p["path"] = array_of("string", "For menu: the menu path, e.g. [\"Format\",\"Make Plain Text\"].");
    p["key"] = prop("string", "For key: e.g. \"cmd+n\", \"cmd+shift+s\", \"return\", \"escape\", \"down\".");
    p["query"] = prop("string",
                      "For observe: the lines most like it, best first, each with its Tembra score (lines sharing a "
                      "word when the Tembra text model is not loaded). For read: the lines most like it, best first "
                      "(Tembra text model; lines sharing a word when it is not loaded).");
    p["limit"] = prop("integer",
                      "For observe: max lines (default 150); for read, default 300, or 15 with a query (a window with "
                      "no more lines than that comes back whole, in screen order).");
    p["menus"] = prop("boolean", "For observe: include menu-bar items (default true).");
    p["goal"] = prop("string", "For step: what you are trying to do in this app.");
    p["execute"] = prop("boolean", "For step: also perform the choice (default false: only suggest).");
    p["confirm"] = prop("boolean",
                        "For click/menu/click_text on a consequential control: ask the user on an Allow panel, then "
                        "press.");
    p["submit"] = prop("boolean",
                       "For fill: also send it, through the field's accessibility Confirm (no keystroke). In Brek's own "
                       "window (the \"Message Brek\" field) it sends at once; in another app the user answers an Allow "
                       "panel first.");
    return entry(
        "app",
        std::string(
            "Drive native Mac apps (Finder, Notes, Mail, System Settings, TextEdit, …) through their accessibility "
            "tree, not pixels. The app need not be in front, though some disable controls in the background (Notes "
            "search): bring it forward with mac apps.launch. Typical loop: observe {app} -> click/fill a `ref` -> "
            "observe again. Or let the local model choose: step {app, goal, execute:true}.\n"
            "Actions:\n"
            " - 'apps': running apps (name, bundle id, frontmost).\n"
            " - 'observe' {app, query?, limit?, menus?}: the front window's controls AND every menu-bar item, as lines "
            "like `a12 button \"Save\" · window \"Notes\" > toolbar {control}` or `a40 menuitem \"New Folder\" · menu "
            "File {menu_item}`. Refs stay the same across observes. Menu items are listed without opening menus.\n"
            " - 'click' {app, ref}: press a button, row, menu item, tab…; 'fill' {app, ref, text, submit?}: set a text "
            "field (submit:true also sends it, no keystroke); 'menu' {app, path: [\"File\",\"New\"]}: press a menu "
            "command by path; 'key' {app, key: \"cmd+n\"|\"return\"}. Each act reports `effect`: changed | "
            "no_effect.\n"
            " - 'step' {app, goal, text?, execute?}: the local GLiNER model (Neural Engine, ~10 ms) picks the control "
            "for the goal from a shortlist (Tembra text model ranks the controls, so the goal need not use the "
            "control's words) and returns scores; execute:true also presses it (or fills it with `text`).\n"
            " - 'read' {app, query?, limit?}: the text on screen that observe cannot see (a Calculator display, "
            "Calendar events, a whole note, search results): Apple OCR of this app's window only, covered or not (not "
            "minimized or on another desktop), each line with x/y screen points. 'click_text' {app, text, nth?}: click "
            "those words (an OCR misread a letter or two off also matches); brings the app forward and refuses if "
            "another window covers the spot. With no close match it returns the closest lines instead of clicking.\n"
            " - Consequential controls (send, delete, quit, empty trash, …) are refused; pass confirm:true to ask the "
            "user on an Allow panel first.\n"
            "Every step is logged as training data. ") +
            kOnlyHere + " `app` is an app name (Finder) or a bundle id.",
        std::move(p), Required::Listed, {"action"});
}

}  // namespace

void add_mac_tools(ToolTable& table) {
    table.entry(20, screenshot);
    table.entry(21, browser);
    table.entry(22, file_preview);
    table.entry(23, document);
    table.entry(24, transfer_file);
    table.entry(25, mac_files);
    table.entry(30, ocr_screenshot);
    table.entry(48, mac);
    table.entry(50, web);
    table.entry(51, app);
}

}  // namespace brek::mcp_handler
