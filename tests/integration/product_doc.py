"""The proxy document the desktop program builds (core/config.cpp, XrayConfig), for the helper
tests that send "start" without the program itself."""
import json


def product_config(server, user, port=443):
    """The document the desktop program builds for a server at that address (see core/config.cpp)."""
    return json.dumps({
        "inbounds": [{"listen": "127.0.0.1", "port": 1080, "protocol": "socks", "settings": {"udp": True},
                      "tag": "socks"},
                     {"listen": "127.0.0.1", "port": 1081, "protocol": "http", "tag": "http"}],
        "log": {"loglevel": "warning"},
        "outbounds": [{"protocol": "vless",
                       "settings": {"vnext": [{"address": server, "port": port,
                                               "users": [{"encryption": "none", "flow": "xtls-rprx-vision",
                                                          "id": user}]}]},
                       "streamSettings": {"network": "tcp", "security": "reality",
                                          "realitySettings": {"fingerprint": "chrome", "publicKey": "A" * 43,
                                                              "serverName": "front.example", "shortId": "",
                                                              "spiderX": "/"}},
                       "tag": "proxy"},
                      {"protocol": "freedom", "tag": "direct"}],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {}})
