// The request line: one JSON object, {"cmd":...,"config":...,"server_ip":...,"local_network":...,
// "dns":...,"always_require":...,"allow":...,"path":...,"desktop":...,"while_blocked":...,
// "pid":...}. tarvikd reads it and the desktop program writes it
// with this one definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helperproto/command.h"

namespace tarvik::helperproto {

struct helperReq {
    // "cmd": a command's wire name. Kept as sent, since the helper answers a name it does not
    // know; it is read with parseCommand, and a client writes it through forCommand.
    std::string cmd;
    std::string config;    // "config": start: the whole proxy configuration document
    std::string serverIP;  // "server_ip": start: the server's IPv4 address
    // "local_network": start: "off" closes the local network while up; empty or "on" leaves it.
    std::string localNetwork{};
    // "dns": start: the user's resolvers, comma-separated IP literals; empty: the default ones.
    std::string dns{};
    // "always_require": lockdown: "on" or "off".
    std::string alwaysRequire{};
    // "allow": lockdown: what the desktop program needs while blocked (the service API, the
    // locations' servers), as comma-separated "address port" pairs ("192.0.2.1 443",
    // "2001:db8::1 443").
    std::string allow{};
    // "path": split_add, split_remove: a program's absolute path, as the program's process
    // shows it in /proc/PID/exe.
    std::string path{};
    // "desktop": split_add: the id of the program's desktop entry ("org.example.App.desktop"),
    // when it was chosen from the installed applications; empty otherwise.
    std::string desktop{};
    // "while_blocked": split_while_blocked: "on" lets listed programs out while the machine is
    // blocked, "off" (the default) does not.
    std::string whileBlocked{};
    // "pid": exclude: the decimal pid of one of the requesting user's own processes.
    std::string pid{};
};

// A client's request for command c.
helperReq forCommand(Command c, std::string config = {}, std::string serverIP = {});

// Compact JSON and one line feed; every member but cmd is left out when empty, so that a request
// without the network settings reads as it always did.
std::string encodeRequest(const helperReq& r);

// One request line (without its line feed). Nothing when the line is not a JSON object with
// string (or null) values for the known keys; keys match without regard to case; a bare JSON
// null is an empty request; invalid UTF-8 reads as U+FFFD.
std::optional<helperReq> decodeRequest(std::string_view line);

}  // namespace tarvik::helperproto
