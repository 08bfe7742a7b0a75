// Prints the proxy core's document for one location, exactly as the desktop program builds it,
// so that the namespace tests and benchmarks send "start" with the real thing.
//   tarvik_xray_config UUID < location.json
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "config/tunnel_document.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tarvik_xray_config UUID < location.json\n", stderr);
        return 2;
    }
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        std::fputs("tarvik_xray_config: stdin is not JSON\n", stderr);
        return 1;
    }
    auto server = tarvik::config::serverFromJson(j);
    if (!server) {
        std::fprintf(stderr, "tarvik_xray_config: %s\n", server.error().text.c_str());
        return 1;
    }
    std::cout << tarvik::config::XrayConfig(argv[1], *server) << '\n';
    return 0;
}
