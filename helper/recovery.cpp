// Crash recovery: the record a running tunnel keeps on disk, and the clean-up after a helper
// that was killed before it could stop its tunnel.
#include "helper/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "helper/fileio.h"
#include "helper/netsetup_internal.h"
#include "helper/tools.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The backup is a resolver file (at most 1 MiB); base64 and JSON around it stay well below.
constexpr size_t kMaxRecord = 4 << 20;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                     static_cast<uint8_t>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
    }
    size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Result<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return makeError("bad length");
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        // Padding only at the very end: "xx==" or "xxx=".
        size_t pad = 0;
        if (i + 4 == in.size()) pad = in[i + 3] != '=' ? 0 : in[i + 2] != '=' ? 1 : 2;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t digit = 0;
            if (k < 4 - pad) {
                digit = kB64.find(in[i + k]);
                if (digit == std::string_view::npos) return makeError("bad character");
            }
            v = v << 6 | static_cast<uint32_t>(digit);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

// A value handed to ip as one argument: no blanks, no option look-alikes.
bool plausibleWord(const std::string& s) {
    if (s.size() > 255 || (!s.empty() && s[0] == '-')) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

Result<std::string> stringMember(const json& obj, const char* key, bool mayBeEmpty) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return makeError(std::string(key) + ": missing or not a string");
    std::string v = it->get<std::string>();
    if (v.empty() && !mayBeEmpty) return makeError(std::string(key) + ": empty");
    return v;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::vector<std::string> linkDelete() {
    return {"ip", "link", "del", std::string(kTunName)};
}

std::string describe(const Leftovers& l) {
    if (l.blocked) return "the helper before stopped with the machine blocked";
    std::string s;
    if (l.dns.mode == "file")
        s = "dns file restored";
    else if (l.dns.mode == "resolved")
        s = "dns resolved reverted";
    else
        s = "dns unchanged";
    s += ", tunnel routes for " + l.serverIP + " removed";
    return s;
}

constexpr size_t kTempSuffix = 6;  // "<record>.XXXXXX"

bool isTemporaryOf(const std::string& entry, const std::string& prefix) {
    return entry.size() == prefix.size() + kTempSuffix &&
           entry.compare(0, prefix.size(), prefix) == 0;
}

// Temporary files of a save that was cut short by the kill ("<record>.XXXXXX").
void removeStaleTemporaries(int dirFd, const std::string& name) {
    std::string prefix = fs::path(name).filename().string() + ".";
    int listFd = ::openat(dirFd, dirOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    // closedir closes listFd.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
    if (!dir) {
        ::close(listFd);
        return;
    }
    while (const dirent* e = ::readdir(dir.get())) {
        std::string entry = e->d_name;
        if (isTemporaryOf(entry, prefix)) ::unlinkat(::dirfd(dir.get()), entry.c_str(), 0);
    }
}

// A new temporary file beside the record, made like mkostemp's (O_EXCL, 0600) but relative to
// dirFd and never through a symlink.
UniqueFd createTemporary(int dirFd, const std::string& name, std::string& tmp) {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 32; ++attempt) {
        tmp = name + ".";
        for (size_t i = 0; i < kTempSuffix; ++i) tmp.push_back(kChars[rd() % kChars.size()]);
        UniqueFd fd(::openat(dirFd, tmp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

}  // namespace

std::string encodeLeftovers(const Leftovers& l) {
    json doc = {
        {"server", l.serverIP},
        {"gateway", l.gateway},
        {"device", l.device},
        {"dns", {{"mode", l.dns.mode}, {"backup", base64Encode(l.dns.backup)}}},
        {"blocked", l.blocked},
    };
    if (!l.dns.link.empty()) doc["dns"]["link"] = l.dns.link;
    // Route words come from ip's output and the client; never let odd bytes stop the record.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<Leftovers> decodeLeftovers(std::string_view text) {
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return makeError("not valid JSON");
    if (!doc.is_object()) return makeError("not a JSON object");

    Leftovers l;
    // Absent in the records of older helpers, which never left a block on purpose.
    if (auto b = doc.find("blocked"); b != doc.end()) {
        if (!b->is_boolean()) return makeError("blocked: not a boolean");
        l.blocked = b->get<bool>();
    }
    auto server = stringMember(doc, "server", l.blocked);
    if (!server) return server.error();
    auto gateway = stringMember(doc, "gateway", true);
    if (!gateway) return gateway.error();
    auto device = stringMember(doc, "device", l.blocked);
    if (!device) return device.error();
    l.serverIP = std::move(*server);
    l.gateway = std::move(*gateway);
    l.device = std::move(*device);
    for (const auto* w : {&l.serverIP, &l.gateway, &l.device})
        if (!plausibleWord(*w)) return makeError("route words: not usable as arguments");

    auto dns = doc.find("dns");
    if (dns == doc.end() || !dns->is_object()) return makeError("dns: missing or not an object");
    auto mode = stringMember(*dns, "mode", true);
    if (!mode) return wrap("dns", mode.error());
    if (*mode != "" && *mode != "file" && *mode != "resolved")
        return makeError("dns.mode: unknown");
    auto backup = stringMember(*dns, "backup", true);
    if (!backup) return wrap("dns", backup.error());
    auto bytes = base64Decode(*backup);
    if (!bytes) return makeError("dns.backup: not base64");
    l.dns.mode = std::move(*mode);
    l.dns.backup = std::move(*bytes);
    // Only with a file backup; written by helpers that replace a symlinked resolver file.
    if (dns->contains("link")) {
        auto link = stringMember(*dns, "link", false);
        if (!link) return wrap("dns", link.error());
        if (l.dns.mode != "file" || link->size() >= PATH_MAX ||
            link->find('\0') != std::string::npos)
            return makeError("dns.link: not usable");
        l.dns.link = std::move(*link);
    }
    return l;
}

Status saveLeftovers(int dirFd, const std::string& name, const Leftovers& l) {
    return replaceFileAt(dirFd, name, encodeLeftovers(l));
}

Status replaceFileAt(int dirFd, const std::string& name, std::string_view doc) {
    std::string tmp;
    UniqueFd fd = createTemporary(dirFd, name, tmp);
    if (!fd) return sysError("create temporary file for " + name, errno);

    Status err = [&]() -> Status {
        if (::fchmod(fd.get(), 0600) != 0) return sysError("chmod " + tmp, errno);
        if (auto e = writeAll(fd.get(), doc)) return wrap(tmp, *e);
        if (::fsync(fd.get()) != 0) return sysError("fsync " + tmp, errno);
        if (fd.close() != 0) return sysError("close " + tmp, errno);
        if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0)
            return sysError("rename to " + name, errno);
        return std::nullopt;
    }();
    if (err) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    // The rename itself must survive a power cut too.
    UniqueFd dir(::openat(dirFd, dirOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return std::nullopt;
}

void removeLeftovers(int dirFd, const std::string& name) {
    ::unlinkat(dirFd, name.c_str(), 0);
}

void recoverLeftovers(Tunnel& t) {
    if (t.recoveryFile.empty()) return;
    std::lock_guard lock(t.st.mu);
    // The record belongs to a tunnel this process runs: nothing was left behind.
    if (t.st.running) return;
    removeStaleTemporaries(t.recoveryDir, t.recoveryFile);

    int openErr = 0;
    auto text = readOwnFileAt(t.recoveryDir, t.recoveryFile, kMaxRecord, &openErr);
    bool recordFound = text || openErr != ENOENT;
    // A helper that died while the firewall held the machine leaves it holding: the user wanted
    // a tunnel, so nothing may leave until a client decides.
    bool held = t.firewall.present();
    if (!recordFound && !held) return;

    std::string what;
    if (recordFound) {
        Result<Leftovers> rec = text ? decodeLeftovers(*text) : Result<Leftovers>(text.error());
        if (rec && rec->blocked) {
            // Routes, DNS and the device went with the helper before: only the block is left.
            what = describe(*rec);
        } else if (rec) {
            restoreDNS(t.resolvConf, rec->dns);
            undoRoutes();
            what = describe(*rec);
        } else {
            // Without a usable record only what is always ours can go.
            undoRoutes();
            what = "state file unusable (" + rec.error().text + "), tunnel routes and " +
                   std::string(kTunName) + " removed";
        }
        if (!rec || !rec->blocked) runProcess(linkDelete(), toolOptions(Output::Discard));
        removeLeftovers(t.recoveryDir, t.recoveryFile);
    } else {
        what = "no tunnel was left";
    }
    // A record without the table means someone flushed it meanwhile: hold the machine again,
    // with no way out at all until a client starts or stops.
    FirewallPolicy holding{.blocked = true, .serverIP = {}, .serverPort = 0, .coreUid = t.coreUid};
    if (!held) {
        if (auto err = applyPolicyLocked(t, holding, false)) log::line("recovery: " + err->text);
    } else {
        // The table left is kept; should it be applied again, it is as this block.
        t.st.policy = holding;
        t.st.policyTunnelUp = false;
    }
    t.st.blocked = true;
    log::line("recovered: " + what + "; machine blocked until a client starts or stops");
}

}  // namespace tarvik::helper
