// The exported methods by name, so that the shell can bind them generically: arguments arrive
// as a JSON array, results leave as JSON text.
#include <map>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_writer.h"
#include "common/text.h"
#include "config/resolvers.h"

namespace tarvik::app {
namespace {

using nlohmann::json;
using Handler = Result<std::string> (*)(App&, const json&);

const std::string kNull = "null";

std::string jsonText(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// Checks the argument count and returns argument i as text.
Result<std::string> textArg(const json& args, size_t i) {
    // i has to be below the array's size, which App::call ensures by comparing the count with the
    // method's arity before it runs a handler. The message counts from 1, so index 0 is reported
    // as argument 1.
    if (!args[i].is_string())
        return makeError("argument " + std::to_string(i + 1) + ": expected a string");
    return args[i].get<std::string>();
}

// Builds a whole Settings value, starting from its defaults: a key that is absent or null keeps
// the default, not the value in force. Keys not named here are ignored, and the first value of a
// wrong type ends the parse with an error, so SetSettings is not reached.
Result<Settings> settingsArg(const json& args) {
    const json& a = args[0];
    if (!a.is_object()) return makeError("argument 1: expected an object");
    Settings s;
    for (auto [key, out] :
         {std::pair{"autoConnect", &s.AutoConnect}, std::pair{"launchAtLogin", &s.LaunchAtLogin},
          std::pair{"notifications", &s.Notifications}, std::pair{"keepInTray", &s.KeepInTray},
          std::pair{"shareLocalNetwork", &s.ShareLocalNetwork}}) {
        auto it = a.find(key);
        if (it == a.end() || it->is_null()) continue;
        if (!it->is_boolean())
            return makeError(std::string("argument 1: ") + key + ": expected a boolean");
        *out = it->get<bool>();
    }
    if (auto it = a.find("customDns"); it != a.end() && !it->is_null()) {
        // The limit counts the entries as sent, before the blank ones are dropped below:
        // kMaxResolvers + 1 entries are refused even if some are empty.
        if (!it->is_array() || it->size() > config::kMaxResolvers)
            return makeError("argument 1: customDns: expected at most " +
                             std::to_string(config::kMaxResolvers) + " addresses");
        std::vector<std::string> addresses;
        for (const auto& e : *it) {
            if (!e.is_string()) return makeError("argument 1: customDns: expected strings");
            // An empty field of the page is no server.
            if (std::string t = trimSpace(e.get<std::string>()); !t.empty())
                addresses.push_back(std::move(t));
        }
        // Sees only the trimmed, non-blank addresses. An error here discards the whole settings
        // object, the switches included.
        auto checked = checkedResolvers(addresses);
        if (!checked) return checked.error();
        s.CustomDNS = std::move(*checked);
    }
    return s;
}

// [{"id","name","path","icon"}]: the icon a data: URL or empty.
std::string listingJson(const std::vector<ListedApp>& apps) {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const auto& l : apps) {
        w.beginObject();
        w.key("id").text(l.app.id);
        w.key("name").text(l.app.name);
        w.key("path").text(l.app.program);
        w.key("icon").text(l.iconUrl);
        w.endObject();
    }
    w.endArray();
    return out;
}

// Reads argument 0 as text and hands it to f, or returns textArg's error without calling f. f runs
// before withText returns, so the handlers' lambdas can capture the App by reference.
template <class F>
Result<std::string> withText(const json& args, F f) {
    auto t = textArg(args, 0);
    if (!t) return t.error();
    return f(*t);
}

// arity is the exact number of arguments: App::call refuses fewer and more alike, which is what
// lets run index args without checking its size.
struct Method {
    size_t arity;
    Handler run;
};

// Built once, on first use. The handlers capture nothing and so convert to the plain function
// pointer Handler; std::less<> lets call look up a string_view without making a string of it. An
// entry here makes a method both callable and listed, since call and exportedMethods read the same
// table.
const std::map<std::string, Method, std::less<>>& table() {
    static const std::map<std::string, Method, std::less<>> t = {
        {"Activate",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& n) -> Result<std::string> {
                  auto r = a.Activate(n);
                  // Activate fails with the api's own error type; its err member is the plain
                  // error that this table's results carry.
                  if (!r) return r.error().err;
                  return jsonText(*r);
              });
          }}},
        {"CheckForUpdates",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              return jsonText(a.CheckForUpdates());
          }}},
        {"Connect",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& c) -> Result<std::string> {
                  // Connect returns nothing, so null here does not mean that a tunnel is up.
                  a.Connect(c);
                  return kNull;
              });
          }}},
        {"CopyText",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& t) -> Result<std::string> {
                  a.CopyText(t);
                  return kNull;
              });
          }}},
        {"DeleteAccount",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              // The optional holds the error, so a set value is the failure and an empty one the
              // success.
              if (auto e = a.DeleteAccount()) return e->err;
              return kNull;
          }}},
        {"Disconnect",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              a.Disconnect();
              return kNull;
          }}},
        {"GetState",
         {0, [](App& a, const json&) -> Result<std::string> { return toJson(a.GetState()); }}},
        {"ListApplications",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              return listingJson(a.ListApplications());
          }}},
        {"OpenAccountPage",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              a.OpenAccountPage();
              return kNull;
          }}},
        {"OpenSite",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& p) -> Result<std::string> {
                  a.OpenSite(p);
                  return kNull;
              });
          }}},
        {"OpenSupport",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              a.OpenSupport();
              return kNull;
          }}},
        {"OpenURL",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& u) -> Result<std::string> {
                  a.OpenURL(u);
                  return kNull;
              });
          }}},
        {"Reconnect",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              a.Reconnect();
              return kNull;
          }}},
        {"RefreshAll",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              // Runs the requests and the latency pass on the calling thread, so the reply comes
              // only after they end.
              a.RefreshAll();
              return kNull;
          }}},
        {"RefreshPings",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              // Answers null at once, with no new measurement, when a pass is already under way;
              // otherwise the reply waits for the pass to end.
              a.RefreshPings();
              return kNull;
          }}},
        {"Select",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& c) -> Result<std::string> {
                  a.Select(c);
                  return kNull;
              });
          }}},
        {"SetAlwaysRequire",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              // Checked first because get<bool> throws on another JSON type, while a caller is to
              // get the failure as an error's text.
              if (!args[0].is_boolean()) return makeError("argument 1: expected a boolean");
              if (auto err = a.SetAlwaysRequire(args[0].get<bool>())) return *err;
              return kNull;
          }}},
        {"SetSplitWhileBlocked",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              if (!args[0].is_boolean()) return makeError("argument 1: expected a boolean");
              if (auto err = a.SetSplitWhileBlocked(args[0].get<bool>())) return *err;
              return kNull;
          }}},
        {"SetSettings",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              auto s = settingsArg(args);
              if (!s) return s.error();
              a.SetSettings(*s);
              return kNull;
          }}},
        {"SplitAdd",
         {2,
          [](App& a, const json& args) -> Result<std::string> {
              auto path = textArg(args, 0);
              if (!path) return path.error();
              // Both arguments are read before SplitAdd is called, so a bad second one leaves the
              // list as it is.
              auto desktop = textArg(args, 1);
              if (!desktop) return desktop.error();
              if (auto err = a.SplitAdd(*path, *desktop)) return *err;
              return kNull;
          }}},
        {"SplitRemove",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& p) -> Result<std::string> {
                  if (auto err = a.SplitRemove(p)) return *err;
                  return kNull;
              });
          }}},
        {"Toggle",
         {0,
          [](App& a, const json&) -> Result<std::string> {
              a.Toggle();
              return kNull;
          }}},
        {"ToggleFavorite",
         {1,
          [](App& a, const json& args) -> Result<std::string> {
              return withText(args, [&](const std::string& c) -> Result<std::string> {
                  a.ToggleFavorite(c);
                  return kNull;
              });
          }}},
    };
    return t;
}

}  // namespace

const std::vector<std::string>& App::exportedMethods() {
    // Filled once from the table. The map is ordered, so the names come out sorted, and the
    // returned reference stays valid after the call.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& [name, m] : table()) v.push_back(name);
        return v;
    }();
    return names;
}

// Looks the method up, checks the arguments' shape and count, and runs the handler on the calling
// thread. Failures found before the handler runs carry the method's name; an error from the
// handler is passed on unchanged.
Result<std::string> App::call(std::string_view method, const json& args) {
    auto it = table().find(method);
    if (it == table().end()) return makeError("no method " + std::string(method));
    // No arguments may come as null or as []: for "Toggle" both count 0 and match its arity, while
    // null for "Connect" ends in "expected 1 argument(s), got 0". The conditional yields a
    // temporary, a copy of args when that is not null, and the const reference keeps it alive
    // until the function returns.
    const json& list = args.is_null() ? json::array() : args;
    if (!list.is_array())
        return wrap(std::string(method), makeError("arguments: expected an array"));
    if (list.size() != it->second.arity) {
        return wrap(std::string(method),
                    makeError("expected " + std::to_string(it->second.arity) +
                              " argument(s), got " + std::to_string(list.size())));
    }
    auto r = it->second.run(*this, list);
    return r;
}

}  // namespace tarvik::app
