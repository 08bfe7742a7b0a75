// The real shell with the real embedded page and a fake controller, in a real window (run under
// Xvfb). A driver thread clicks through the four pages, reads the DOM back, checks the bridge,
// the scheme and the window, writes PNG pictures and checks the palette at known places.
// Exit status: the number of failed checks (2 more on a hang).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "tests/support/stderr_tap.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set during static initialisation, before main() runs, so the time to the first snapshot includes
// setting up the toolkit and opening the window.
const Clock::time_point kStart = Clock::now();

// How long the driver waits for the page, the toolkit or WebKit to get somewhere: far more than
// any step takes on a loaded machine, so that only a hang runs into it.
constexpr auto kWait = 30s;

double sinceStartMs() {
    return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

// Both counters are atomic because the driver thread counts, main() counts after it, and the
// watchdog thread reads the failures while the driver may still be running.
std::atomic<int> passes{0};
std::atomic<int> failures{0};

// Prints one line for a check and raises one of the two counters. A failed check does not stop the
// run, so later steps must cope with what an earlier one left behind.
void check(bool ok, const std::string& what, const std::string& detail = "") {
    std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
                detail.c_str());
    // The watchdog leaves through _Exit, which need not flush stdio buffers, so each line is
    // pushed out as it is printed.
    std::fflush(stdout);
    ++(ok ? passes : failures);
}

// The ping is passed as json rather than a number so that a location can carry null, as Tokyo does
// in initialState().
json location(const std::string& code, const std::string& country, const std::string& name,
              const std::string& city, json ping, bool favorite = false) {
    return {
        {"code", code},        {"country", country}, {"country_name", name},         {"city", city},
        {"ip", "198.18.0.1"},  {"port", 443},        {"tags", json::array({"p2p"})}, {"ping", ping},
        {"favorite", favorite}};
}

// The snapshot that GetState answers with until a step replaces it. Many checks in drive() quote
// its values, such as the exit address, the versions, the account number, the pings and the two
// devices, so a change here must be carried over there.
json initialState() {
    json history = json::array();
    // Fixed values from 0 to 22 that look uneven, starting 0, 7, 14, 21, 5 (28 % 23), so each run
    // draws the same history.
    for (int i = 0; i < 60; ++i) history.push_back((i * 7) % 23);
    return {
        {"version", "0.4.3"},
        {"xrayVersion", "1.8.24"},
        {"account",
         {{"activated", true}, {"deviceToken", "t"}, {"accountNumber", "1234 5678 9012 3456"}}},
        {"settings", {{"autoConnect", false}, {"launchAtLogin", true}}},
        {"servers", json::array({location("de-fra", "DE", "Germany", "Frankfurt", 21, true),
                                 location("nl-ams", "NL", "Netherlands", "Amsterdam", 64),
                                 location("us-nyc", "US", "United States", "New York", 151),
                                 location("jp-tyo", "JP", "Japan", "Tokyo", nullptr)})},
        {"selected", "de-fra"},
        {"favorites", json::array({"de-fra"})},
        {"recent", nullptr},
        {"devices", json::array({{{"id", 1},
                                  {"platform", "linux"},
                                  {"name", "laptop"},
                                  {"lastSeen", nullptr},
                                  {"this", true}},
                                 {{"id", 2},
                                  {"platform", "ios"},
                                  {"name", nullptr},
                                  {"lastSeen", nullptr},
                                  {"this", false}}})},
        {"connection", "up"},
        {"stage", ""},
        {"exitIp", "203.0.113.7"},
        {"homeIp", "192.0.2.1"},
        {"sessionStart", 0},
        {"sessionDown", 0},
        {"sessionUp", 0},
        {"downMbps", 12.5},
        {"upMbps", 1.25},
        {"history", history},
        {"vlipId", 1},
        {"toast", ""},
        {"toastId", 0},
        {"refreshingPings", false},
        {"helperOk", true},
        {"helperError", ""},
        {"updateVersion", ""},
        {"updateUrl", ""},
        {"isAppImage", false},
    };
}

// Stands in for the controller: records calls, answers from a small script of its own.
class FakeController {
  public:
    // The names bound into the page. The driver compares the start of the page's sorted key list
    // with the first three of them.
    std::vector<std::string> methods() const {
        return {"Activate",      "CheckForUpdates", "Connect",  "CopyText",
                "DeleteAccount", "Disconnect",      "GetState", "OpenAccountPage",
                "OpenSite",      "OpenSupport",     "OpenURL",  "Reconnect",
                "RefreshAll",    "RefreshPings",    "Select",   "SetSettings",
                "Toggle",        "ToggleFavorite"};
    }

    // Answers the page's calls through Options::bound. More than one call can be inside at once,
    // since RefreshPings blocks while GetState must still answer, so shared fields are touched
    // only under mu_.
    tarvik::Result<std::string> call(std::string_view method, const json& args) {
        {
            // The lock ends with this block: state() and setState() below take mu_ themselves, and
            // a std::mutex must not be locked twice by one thread.
            std::lock_guard lock(mu_);
            // A call is kept as its name followed by its JSON arguments, so Toggle without
            // arguments becomes "Toggle[]". called() searches for such text by prefix.
            calls_.push_back(std::string(method) + args.dump());
            if (method == "GetState") ++getStates_;
        }
        if (method == "GetState") return state().dump();
        if (method == "Activate") return tarvik::makeError("service: unknown account");
        if (method == "RefreshPings") {
            // A latency pass takes a while: this one lasts until the driver ends it.
            std::unique_lock lock(mu_);
            // The wait gives up mu_ while it sleeps, so other calls can still be recorded. Its
            // limit of 60 s is twice what eval() waits, so a shell that ran calls one after
            // another would miss the driver's limit, yet the call still ends if endPings() never
            // comes.
            pingsCv_.wait_for(lock, 2 * kWait, [this] { return pingsReleased_; });
            return std::string("null");
        }
        // Closes the loop for the clipboard check: the page's copy button calls CopyText, and the
        // text goes back to the shell to be put on the clipboard.
        if (method == "CopyText" && shell_) shell_->setClipboard(args.at(0).get<std::string>());
        // The event is sent before the call returns, and the stored state changes with it. The
        // connection stays "connecting" until the driver sets it to "up" again for the pictures.
        if (method == "Toggle") {
            json s = state();
            s["connection"] = "connecting";
            s["stage"] = "helper";
            emitState(s);
        }
        return std::string("null");
    }

    void attach(tarvik::app::Shell* shell) { shell_ = shell; }
    // Stores the state before sending it, so that a GetState prompted by the event already finds
    // the new one. mu_ is free again by the time the shell's emit() runs.
    void emitState(const json& s) {
        setState(s);
        if (shell_) shell_->emit("state", s.dump());
    }
    json state() {
        std::lock_guard lock(mu_);
        return state_;
    }
    void setState(const json& s) {
        std::lock_guard lock(mu_);
        state_ = s;
    }
    // A prefix match, so a name alone finds the call with whatever arguments, while "Toggle[]"
    // does not match "ToggleFavorite".
    bool called(const std::string& prefix) {
        std::lock_guard lock(mu_);
        for (const auto& c : calls_) {
            if (c.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The count lets the driver tell a reloaded page, which asks for the state again, from one
    // that is still showing the old content.
    int getStates() {
        std::lock_guard lock(mu_);
        return getStates_;
    }
    // The flag is set under the lock so that a waiter cannot miss it between testing it and going
    // to sleep. It stays set, so a later RefreshPings returns at once.
    void endPings() {
        {
            std::lock_guard lock(mu_);
            pingsReleased_ = true;
        }
        pingsCv_.notify_all();
    }

    std::atomic<bool> shutdownCalled{false};

  private:
    std::mutex mu_;
    json state_ = initialState();
    std::vector<std::string> calls_;
    int getStates_ = 0;
    std::condition_variable pingsCv_;
    bool pingsReleased_ = false;
    // Not owned and not guarded by mu_. It is set before the driver thread starts and cleared
    // after that thread has been joined and run() has returned.
    tarvik::app::Shell* shell_ = nullptr;
};

// ---- the driver's tools ----

tarvik::shell::Window* window = nullptr;

// Runs the text as a function body in the page, so it must use return to give a value and may use
// await. A timeout or a script error comes back as an object with "__error"; lookups with a
// default then take the default, and the dumped detail shows the reason. It blocks the calling
// thread.
json eval(const std::string& body, std::chrono::milliseconds limit = kWait) {
    auto f = window->evaluate(body);
    if (f.wait_for(limit) != std::future_status::ready) return json{{"__error", "timed out"}};
    auto r = f.get();
    if (!r) return json{{"__error", r.error().text}};
    return json::parse(*r, nullptr, false);
}

// A text result comes back without quotes. Anything else is dumped as JSON, so an error object
// ends up in the compared text and cannot equal the expected words.
std::string evalText(const std::string& body) {
    json j = eval(body);
    return j.is_string() ? j.get<std::string>() : j.dump();
}

// Polls a condition in the page until it holds or the time is up.
bool waitFor(const std::string& condition, std::chrono::milliseconds limit = kWait) {
    // A probe that fails or returns an error counts as "not yet", which matters while the page is
    // still loading. Each probe has its own limit of 5 s, so one lost answer does not use up the
    // whole wait; the last probe may overrun the limit by that much.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        // The double negation makes a real boolean of whatever the condition yields, as only a
        // boolean true is accepted below.
        json j = eval("return !!(" + condition + ");", 5s);
        if (j.is_boolean() && j.get<bool>()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Posts a function to the window and waits for its result. The promise is shared with the posted
// function, so it is still alive if that function runs after the wait has given up. The caller
// then gets an empty T: "", false or null. Call it from the driver thread only, since it blocks
// until the posted work is done.
template <class T>
T onGtk(std::function<T(GtkWindow*, WebKitWebView*)> fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    window->post([p, fn](GtkWindow* w, WebKitWebView* v) { p->set_value(fn(w, v)); });
    if (f.wait_for(kWait) != std::future_status::ready) return T{};
    return f.get();
}

struct Rgb {
    int r, g, b;
};

// The tolerance holds for each channel by itself: with 6, a wanted red of 25 accepts 19 to 31.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::string show(Rgb c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    return buf;
}

// Rows can be padded, so the row stride is used and not width times channels. With four channels
// the alpha byte is left out. The point must lie inside the picture, as nothing here checks it.
Rgb pixel(GdkPixbuf* pb, int x, int y) {
    int n = gdk_pixbuf_get_n_channels(pb);
    const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * n;
    return {p[0], p[1], p[2]};
}

// Resident and proportional memory of this process and all its descendants, in kB.
std::pair<long, long> treeMemory() {
    // The list grows while it is walked: each process found is later searched for children of its
    // own, until no new ones turn up. The loop goes by index because push_back can move the
    // elements.
    std::vector<pid_t> tree{getpid()};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The program name stands in parentheses and may itself hold spaces or parentheses, so
            // the last one is looked for. From "42 (a b) S 7", skipping two characters leaves "S
            // 7": the state, then the parent's id. A process that has ended meanwhile gives an
            // empty line and is skipped.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == tree[i]) tree.push_back(std::stoi(name));
        }
    }
    long rss = 0, pss = 0;
    for (pid_t pid : tree) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        std::getline(f, line);  // the address range of the rollup
        while (std::getline(f, line)) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            fields >> key >> value;
            // Rss counts a shared page in full for each process, so the sum overstates the tree.
            // Pss splits such a page among its users and adds up properly. A process whose file
            // cannot be read adds nothing.
            if (key == "Rss:") rss += value;
            if (key == "Pss:") pss += value;
        }
    }
    std::printf("INFO  processes in the window's tree: %zu\n", tree.size());
    return {rss, pss};
}

// ---- the run ----

void drive(FakeController& fake, tarvik::testing::StderrTap& log, const fs::path& artifacts) {
    // The page renders the controller's first snapshot.
    bool first = waitFor("document.getElementById('stat-ip').textContent === '203.0.113.7'");
    // Taken right after the wait, so the figure is up to one polling step of 50 ms, plus the probe
    // itself, later than the page.
    double firstMs = sinceStartMs();
    check(first, "the page shows the first snapshot");
    std::printf("INFO  start to first rendered snapshot: %.0f ms\n", firstMs);

    json env = eval(
        "return {secure: isSecureContext, href: location.href, app: typeof TarvikApp, rt: typeof "
        "TarvikRuntime,"
        " methods: Object.keys(TarvikApp).sort().join(','), frozen: Object.isFrozen(TarvikApp)};");
    check(env.value("secure", false), "the page is a secure context", env.dump());
    check(env.value("href", "") == "tarvik://app/index.html",
          "the page is served on its own scheme", env.dump());
    // The keys were sorted and joined in the page; finding the text at position 0 means that the
    // list begins with these three names. The object must also be frozen, so page code cannot
    // replace a method.
    check(env.value("methods", "").find("Activate,CheckForUpdates,Connect") == 0 &&
              env.value("frozen", false),
          "every controller method is bound", env.dump());

    // Style sheet, font and images really loaded (Content-Type reached WebKit).
    json look = eval(
        "await document.fonts.ready; const img = document.getElementById('plate-flag'); await "
        "img.decode();"
        "return {bg: getComputedStyle(document.body).backgroundColor, inter: "
        "document.fonts.check('600 15px Inter'),"
        " fontStatus: [...document.fonts].map(f => f.status).join(','), flag: img.complete && "
        "img.naturalWidth > 0};");
    // This is the same colour as Options::background in main(), so here the page and the window
    // behind it agree.
    check(look.value("bg", "") == "rgb(25, 19, 35)", "the style sheet applies", look.dump());
    // The joined status equals "loaded" only if the document has exactly one font face; a second
    // one would give "loaded,loaded".
    check(look.value("fontStatus", "") == "loaded" && look.value("inter", false), "Inter loads",
          look.dump());
    check(look.value("flag", false), "the flag drawing loads", look.dump());
    check(waitFor("getComputedStyle(document.getElementById('toggle')).backgroundColor === "
                  "'rgb(255, 117, 71)'"),
          "the connected toggle turns orange");

    // Each entry is status, content type and whether a policy header came along. The paths resolve
    // against the page's address, so the one with dots reaches the scheme as /etc/passwd and must
    // be answered with 404.
    json files = eval(
        "const get = async (p) => { const r = await fetch(p); return [r.status, "
        "r.headers.get('content-type'),"
        " r.headers.get('content-security-policy') ? 'csp' : 'no csp']; };"
        "return {css: await get('app.css'), js: await get('app.js'), svg: await "
        "get('flags/de.svg'),"
        " ttf: await get('fonts/Inter-Variable.ttf'), root: await get('/'), hidden: await "
        "get('_bridge.js'),"
        " up: await get('../../etc/passwd'), none: await get('nothing.html')};");
    check(files["css"] == json::array({200, "text/css; charset=utf-8", "csp"}) &&
              files["js"] == json::array({200, "text/javascript; charset=utf-8", "csp"}) &&
              files["svg"] == json::array({200, "image/svg+xml", "csp"}) &&
              files["ttf"] == json::array({200, "font/ttf", "csp"}) &&
              files["root"] == json::array({200, "text/html; charset=utf-8", "csp"}),
          "page files are served with their types and the policy", files.dump());
    check(files["hidden"][0] == 404 && files["none"][0] == 404 && files["up"][0] == 404,
          "nothing outside the page is served", files.dump());

    // An event from the controller: its JSON is a value, markup in it stays text.
    json s = fake.state();
    // Were this text inserted as markup, the broken image would run its handler and change the
    // title. The check below therefore looks at the title and for an img element inside the toast.
    s["toast"] = "<img src=x onerror=\"document.title='pwned'\"> \"quoted\" & done";
    s["toastId"] = 1;
    fake.emitState(s);
    bool toasted = waitFor("document.getElementById('toast').textContent.startsWith('<img')");
    json toast = eval(
        "return {text: document.getElementById('toast').textContent, title: document.title,"
        " imgs: document.querySelectorAll('#toast img').length};");
    check(toasted && toast.value("title", "") == "Tarvik VPN" && toast.value("imgs", 1) == 0,
          "an event's text is shown as text", toast.dump());

    // Calls from the page.
    eval("document.getElementById('toggle').click(); return 0;");
    // Covers the whole round trip: the click calls Toggle, the fake emits "connecting" with stage
    // "helper", and the page turns that into this caption.
    check(waitFor("document.getElementById('status-caption').textContent === 'Getting the key…'") &&
              fake.called("Toggle[]"),
          "the toggle calls the controller and its event comes back");
    // The fake refuses Activate for whatever argument; the text must arrive as the error's
    // message, with nothing added around it.
    check(evalText("try { await TarvikApp.Activate('1'); return 'fulfilled'; } catch (e) { return "
                   "e.message; }") == "service: unknown account",
          "a controller error rejects the call with its text");
    // An array that contains itself has no JSON form, so the call must fail in the page with a
    // TypeError and not wait for an answer.
    check(evalText("const a = []; a.push(a); try { await TarvikApp.Connect(a); return 'sent'; }"
                   " catch (e) { return e.name; }") == "TypeError",
          "an argument that cannot cross rejects at once");
    // The latency pass lasts until the driver ends it, so GetState can only come back first if
    // the two run side by side.
    json blocking = eval(
        "window.pingsEnded = false; TarvikApp.RefreshPings().then(() => { window.pingsEnded = "
        "true; });"
        " await TarvikApp.GetState(); return {pingsEnded: window.pingsEnded};");
    // Released only after the result above is in. Had the calls run in turn, GetState would have
    // waited behind RefreshPings past eval()'s 30 s, and the error object would give the default
    // true below, failing the check.
    fake.endPings();
    bool pingsEnded = waitFor("window.pingsEnded");
    check(blocking.value("pingsEnded", true) == false && pingsEnded,
          "a blocking method does not hold up other calls", blocking.dump());

    // Through the four pages.
    json pages = eval(
        "const out = {};"
        "for (const p of ['locations', 'account', 'settings', 'home']) {"
        "  document.querySelector(`button.tab[data-page=\"${p}\"]`).click();"
        "  const shown = [...document.querySelectorAll('section.page')].filter(s => "
        "!s.hidden).map(s => s.id);"
        "  out[p] = {shown: shown.join(','), active: "
        "document.querySelector('button.tab.active').dataset.page};"
        "  if (p === 'locations') out[p].rows = [...document.querySelectorAll('#fav-list li, "
        "#loc-list li')]"
        "      .map(li => li.dataset.code + ':' + li.querySelector('.bars').className).join(' ');"
        "  if (p === 'account') out[p].number = document.getElementById('acc-number').textContent +"
        "      ' / ' + document.getElementById('devices-label').textContent;"
        "  if (p === 'settings') out[p].about = "
        "document.getElementById('about-version').parentElement.textContent"
        "      .replace(/\\s+/g, ' ').trim();"
        "  if (p === 'home') out[p].caption = "
        "document.getElementById('status-caption').textContent;"
        "} return out;");
    // The pings 21, 64, 151 and null from initialState() give the bars b3, b2, b1 and b0. The
    // favourite de-fra must appear once, ahead of the others.
    check(pages["locations"].value("shown", "") == "page-locations" &&
              pages["locations"].value("rows", "") ==
                  "de-fra:bars b3 nl-ams:bars b2 us-nyc:bars b1 jp-tyo:bars b0",
          "Locations lists the locations with their bars", pages["locations"].dump());
    check(pages["account"].value("number", "") == "1234 5678 9012 3456 / Devices · 2",
          "Account shows the number", pages["account"].dump());
    // The line is put together from several elements, so its white space was collapsed in the page
    // before comparing. The two numbers are the snapshot's version and xrayVersion.
    check(pages["settings"].value("about", "") == "Tarvik VPN 0.4.3 for Linux · tarvik-core 1.8.24",
          "Settings shows the About line", pages["settings"].dump());
    check(pages["home"].value("shown", "") == "page-home" &&
              pages["home"].value("active", "") == "home",
          "Home shows again", pages["home"].dump());

    // Clipboard, through the controller's CopyText.
    eval(
        "document.querySelector('button.tab[data-page=\"account\"]').click();"
        "document.getElementById('copy-number').click(); return 0;");
    std::string clip;
    // The click returns before the copy has gone through the bridge and the controller, so the
    // clipboard is polled until it holds some text.
    for (auto until = Clock::now() + kWait; clip.empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        clip = onGtk<std::string>([](GtkWindow* w, WebKitWebView*) -> std::string {
            if (!w) return "";
            GtkClipboard* cb = gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(w)),
                                                             GDK_SELECTION_CLIPBOARD);
            // Returns a newly allocated string, or null when the clipboard holds no text. It is
            // copied before g_free(), which accepts null.
            gchar* t = gtk_clipboard_wait_for_text(cb);
            std::string out = t ? t : "";
            g_free(t);
            return out;
        });
    }
    check(clip == "1234 5678 9012 3456", "the copy button sets the clipboard", clip);

    // Leaving the page is refused; so are new windows. The shell says so when it has decided.
    json nav = eval(
        "const popup = window.open('https://example.org/'); location.href = 'https://example.org/';"
        " return {popup: popup === null};");
    // Setting location.href only starts a navigation. Reading the address before the shell has
    // decided would find the old one in either case, so the log line is awaited first.
    bool refused = log.waitFor("shell: refused navigation to https://example.org/", 1, kWait);
    nav["href"] = evalText("return location.href;");
    check(
        refused && nav.value("href", "") == "tarvik://app/index.html" && nav.value("popup", false),
        "navigation away and new windows are refused", nav.dump());

    // The window's options as the toolkit holds them.
    json win = onGtk<json>([](GtkWindow* w, WebKitWebView* v) -> json {
        if (!w) return json();
        int ww, wh;
        gtk_window_get_size(w, &ww, &wh);
        return {{"title", gtk_window_get_title(w)},
                {"size", {ww, wh}},
                {"policy", int(webkit_settings_get_hardware_acceleration_policy(
                               webkit_web_view_get_settings(v)))},
                {"prgname", g_get_prgname()}};
    });
    // The size and title are those set in Options. It is read before the resizing below, which
    // would change the size.
    check(win.value("title", "") == "Tarvik VPN" && win["size"] == json::array({420, 660}) &&
              win.value("prgname", "") == "tarvik",
          "title, initial size and program name", win.dump());
    check(win.value("policy", -1) == int(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS),
          "hardware acceleration reads back as always", win.dump());
    // The size the toolkit settles on, once it is the expected one or the time is up.
    auto sizeAfter = [](int w, int h, const json& expected) {
        // The sizes are captured by value because the function runs later, on the toolkit's side.
        window->post([w, h](GtkWindow* gw, WebKitWebView*) {
            if (gw) gtk_window_resize(gw, w, h);
        });
        json got;
        // got starts as null, so at least one reading is made. A wrong size is not reported at
        // once: the loop keeps reading for 30 s and then returns the last size seen.
        for (auto until = Clock::now() + kWait; got != expected && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
            got = onGtk<json>([](GtkWindow* gw, WebKitWebView*) -> json {
                int ww = 0, wh = 0;
                if (gw) gtk_window_get_size(gw, &ww, &wh);
                return json::array({ww, wh});
            });
        }
        return got;
    };
    // 200x200 must be raised to the minimum of 360x560 and 900x1200 cut to the maximum of 560x900.
    // 420x660 lies between them and must pass unchanged, which also brings the window back to its
    // initial size for the pictures.
    json small = sizeAfter(200, 200, {360, 560});
    json big = sizeAfter(900, 1200, {560, 900});
    json back = sizeAfter(420, 660, {420, 660});
    check(small == json::array({360, 560}) && big == json::array({560, 900}) &&
              back == json::array({420, 660}),
          "sizes stay between the smallest and the largest",
          small.dump() + " " + big.dump() + " " + back.dump());

    // Pictures: Home, connected, after the vlip has played.
    json home = fake.state();
    // The Toggle step left the connection at "connecting", and the toast with the markup is still
    // in the stored state. Both must go before the pictures.
    home["connection"] = "up";
    home["toast"] = "";
    fake.emitState(home);
    eval("document.querySelector('button.tab[data-page=\"home\"]').click(); return 0;");
    // The vlip of showing Home has played, and every other animation that ends has ended.
    check(waitFor("getComputedStyle(document.getElementById('toggle')).backgroundColor === "
                  "'rgb(255, 117, 71)'") &&
              waitFor("document.getElementById('toast').hidden") &&
              waitFor("document.getAnimations().every(a => a.playState === 'finished' ||"
                      " a.effect.getComputedTiming().iterations === Infinity)"),
          "Home shows connected, with no toast and its animations played");
    // Boxes in CSS pixels, keyed by the names that Spot::box uses, with the ratio that turns them
    // into picture pixels.
    json rects = eval(
        "const r = (id) => { const b = document.querySelector(id).getBoundingClientRect();"
        " return [b.left, b.top, b.width, b.height]; };"
        "return {dpr: devicePixelRatio, toggle: r('#toggle'), tab: r('button.tab.active'), header: "
        "r('header.top'),"
        " card: r('#status-card')};");

    fs::path viewPng = artifacts / "window-webview.png";
    auto snap = window->snapshot(viewPng.string());
    // The future carries an optional error, so an empty one means success. It is read only once
    // ready, as get() would otherwise block without a limit.
    bool snapped = snap.wait_for(kWait) == std::future_status::ready && !snap.get();
    check(snapped, "the web view's picture is written", viewPng.string());

    // The window as it reached the X server. What is drawn there trails the page a little: the
    // picture is taken again until the palette is right or the time is up.
    fs::path xPng = artifacts / "window.png";
    auto grab = [xPng] {
        return onGtk<bool>([xPng](GtkWindow* w, WebKitWebView*) -> bool {
            if (!w) return false;
            // This copies what has been drawn into the window, unlike the web view's own snapshot
            // above, so it also covers the path to the screen.
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
            GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                       gdk_window_get_height(gw));
            if (!pb) return false;
            bool ok = gdk_pixbuf_save(pb, xPng.c_str(), "png", nullptr, nullptr);
            g_object_unref(pb);
            return ok;
        });
    };
    // One place whose colour is known: dx and dy count in CSS pixels from the top left corner of
    // the named box, and got keeps the colour of the last picture read.
    struct Spot {
        const char* name;
        const char* box;
        double dx, dy;
        Rgb want;
        Rgb got;
    };
    // The last colour is orange laid over the night background at 0.16: red 25 + 0.16 * (255 - 25)
    // = 61.8, green 19 + 0.16 * (117 - 19) = 34.7, blue 35 + 0.16 * (71 - 35) = 40.8, rounded to
    // 62, 35, 41.
    Spot spots[] = {
        {"night behind the header", "header", 4, 4, {0x19, 0x13, 0x23}, {}},
        {"orange toggle track", "toggle", 20, 28, {0xFF, 0x75, 0x47}, {}},
        {"cream toggle knob", "toggle", 68, 11, {0xFF, 0xF6, 0xEE}, {}},
        {"orange at 0.16 on the active tab", "tab", 4, 20, {62, 35, 41}, {}},
    };
    const double dpr = rects.value("dpr", 1.0);
    bool grabbed = false, readBack = false, right = false;
    std::string readError;
    // The first round takes the picture without delay; later ones ask for a redraw first. The loop
    // ends as soon as one picture has each spot right.
    for (auto [until, round] = std::pair{Clock::now() + kWait, 0}; !right && Clock::now() < until;
         ++round) {
        if (round > 0) {
            // Without a compositor the X server keeps what was last drawn into the window; ask
            // for a fresh draw so that a frame lost under load cannot stay there.
            window->post([](GtkWindow* w, WebKitWebView* v) {
                if (w) gtk_widget_queue_draw(GTK_WIDGET(w));
                if (v) gtk_widget_queue_draw(GTK_WIDGET(v));
            });
            std::this_thread::sleep_for(100ms);
        }
        if (!(grabbed = grab())) continue;
        GError* err = nullptr;
        // The picture is read back from the file, so the palette checks also prove that the
        // written PNG can be used.
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(xPng.c_str(), &err);
        readBack = pb != nullptr;
        if (!pb) {
            readError = err ? err->message : "";
            if (err) g_error_free(err);
            continue;
        }
        right = true;
        // Goes on after a wrong spot, so that each got comes from the same picture when the
        // results are printed.
        for (auto& s : spots) {
            const json& r = rects[s.box];
            // Moves from CSS to picture pixels: a box starting at 0 with dx 4 is read at x = 4
            // with a ratio of 1 and at x = 8 with a ratio of 2.
            int x = int((r[0].get<double>() + s.dx) * dpr),
                y = int((r[1].get<double>() + s.dy) * dpr);
            s.got = pixel(pb, x, y);
            right = right && near(s.got, s.want, 6);
        }
        g_object_unref(pb);
    }
    check(grabbed, "the window's picture is written", xPng.string());
    // Without a picture the spots hold no measured colours, so one failure with the reason stands
    // in for the palette checks.
    if (!readBack) {
        check(false, "the window's picture reads back", readError);
    } else {
        for (const auto& s : spots)
            check(near(s.got, s.want, 6), std::string("palette: ") + s.name, show(s.got));
    }

    // Measured before the web process is ended below, so that the process that drew the page is
    // counted. The values are in kB, hence the division.
    auto [rss, pss] = treeMemory();
    std::printf("INFO  memory of the window's processes: RSS %ld MB, PSS %ld MB\n", rss / 1024,
                pss / 1024);

    // The web process dies: the page comes back by itself, asks for the state again and shows
    // it. Last, so that the pictures above show the page's first process.
    int before = fake.getStates();
    // The count of GetState calls was read just before, so a rise can only come after this point.
    // The stored state is still "up", which is why the orange toggle shows that the new page has
    // rendered it.
    window->post([](GtkWindow*, WebKitWebView* v) {
        if (v) webkit_web_view_terminate_web_process(v);
    });
    auto until = Clock::now() + kWait;
    while (fake.getStates() == before && Clock::now() < until) std::this_thread::sleep_for(50ms);
    check(fake.getStates() > before &&
              waitFor("getComputedStyle(document.getElementById('toggle')).backgroundColor === "
                      "'rgb(255, 117, 71)'"),
          "a dead web process is replaced and the page renders again");
}

}  // namespace

int main() {
    // Everything WebKit and Mesa write goes to a folder of this run.
    char tmpl[] = "/tmp/tarvik-window-XXXXXX";
    // mkdtemp() fills in the X characters of tmpl itself and returns that same buffer, so home
    // stays valid as long as tmpl does.
    const char* home = mkdtemp(tmpl);
    if (!home) return 1;
    // The environment is set before the toolkit starts, as libraries may read these folders once
    // and keep them, and before this function starts its threads, since setenv() may clash with a
    // getenv() elsewhere.
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    // What the shell logs, kept for the driver and passed on as before.
    static tarvik::testing::StderrTap log(true);

    // An empty variable counts as unset; the pictures then go to the current folder.
    const char* out = std::getenv("TARVIK_ARTIFACTS");
    fs::path artifacts = out && *out ? fs::path(out) : fs::current_path();
    fs::create_directories(artifacts);

    // A hang is a failure too, not a stuck test run (the test's own limit is 240 s).
    std::thread([] {
        // Shorter than the test's own limit, so the failure line still gets printed. _Exit ends
        // the process without running destructors, which could block on the very thread that
        // hangs. In a normal run main() returns first and this thread ends with the process.
        std::this_thread::sleep_for(210s);
        std::printf("FAIL  the run did not finish in time\n");
        std::fflush(stdout);
        std::_Exit(failures.load() + 2);
    }).detach();

    // Declared before the window, since the callbacks below hold it by reference and must not
    // outlive it.
    FakeController fake;
    tarvik::shell::Options o;
    o.title = "Tarvik VPN";
    o.initial = {420, 660};
    o.minimum = {360, 560};
    o.maximum = {560, 900};
    o.background = {25, 19, 35, 255};
    o.programName = "tarvik";
    o.ephemeral = true;
    o.bound.methods = fake.methods();
    o.bound.call = [&fake](std::string_view m, const json& a) { return fake.call(m, a); };

    std::thread driver;
    // The fake gets its shell before the driver thread exists, so the driver can emit events from
    // its first step. Closing the window at the end is what lets run() return in the main thread.
    o.startup = [&](tarvik::app::Shell* shell) {
        fake.attach(shell);
        driver = std::thread([&] {
            drive(fake, log, artifacts);
            window->close();
        });
    };
    o.shutdown = [&] { fake.shutdownCalled = true; };

    // Must come before open(), which takes the options by move.
    if (auto e = tarvik::shell::initToolkit(o)) {
        std::printf("FAIL  toolkit: %s\n", e->text.c_str());
        return 1;
    }
    auto w = tarvik::shell::Window::open(std::move(o));
    if (!w) {
        std::printf("FAIL  window: %s\n", w.error().text.c_str());
        return 1;
    }
    // Set before run(), because the driver reaches the window through this pointer. The window
    // stays owned by w.
    window = w->get();
    (*w)->run();
    // If the startup hook did not run there is no thread to join. Joining comes before the last
    // check and before the window is destroyed, as the driver uses both the window and the
    // counters.
    if (driver.joinable()) driver.join();
    check(fake.shutdownCalled, "closing the window calls the shutdown hook");
    // The fake lets go of the shell before the window is destroyed, so it cannot keep a dangling
    // pointer.
    fake.attach(nullptr);
    w->reset();
    // Comes after the window has been destroyed, as the web engine keeps its files in this folder
    // while it is in use.
    fs::remove_all(home);

    std::printf("%d passed, %d failed\n", passes.load(), failures.load());
    return failures.load();
}
