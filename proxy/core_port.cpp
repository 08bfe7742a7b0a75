/*
 * Connects the document loader and Instance to the core interface. Loading wraps the checked
 * document in a config object, which the caller holds by its base type and hands back to create an
 * instance. Failures on either step are returned as errors.
 */
#include "proxy/core_port.h"

#include "proxy/config_loader.h"
#include "proxy/instance.h"
#include "proxy/version.h"

namespace tarvik::proxy {
namespace {

struct LoadedConfig : core::ProxyConfig {
    Document document;
};

class Core : public core::ProxyCore {
  public:
    Result<std::shared_ptr<core::ProxyConfig>> load(std::string_view format,
                                                    std::string_view document) override {
        if (format != "json")
            return makeError("unknown configuration format \"" + std::string(format) + "\"");
        auto doc = loadDocument(document);
        if (!doc) return doc.error();
        auto config = std::make_shared<LoadedConfig>();
        config->document = std::move(*doc);
        return std::shared_ptr<core::ProxyConfig>(std::move(config));
    }

    Result<std::shared_ptr<core::ProxyInstance>> create(const core::ProxyConfig& config) override {
        // The pointer form of dynamic_cast gives null for a foreign config type, which becomes an
        // error instead of a bad read.
        auto* loaded = dynamic_cast<const LoadedConfig*>(&config);
        if (!loaded)
            return makeError("configuration was not loaded by " + std::string(kProductName));
        auto instance = Instance::create(loaded->document);
        if (!instance) return instance.error();
        return std::shared_ptr<core::ProxyInstance>(std::move(*instance));
    }

    std::array<int, 3> version() const override {
        return {kVersionMajor, kVersionMinor, kVersionPatch};
    }
};

}  // namespace

core::ProxyCore& processCore() {
    // Constructed on the first call, by one thread even if several arrive together; later calls
    // return the same object.
    static Core core;
    return core;
}

}  // namespace tarvik::proxy
