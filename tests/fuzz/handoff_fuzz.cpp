// libFuzzer target over the handoff decoder: no input may crash it or make it read outside the
// input, and whatever it accepts must survive an encode-decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handoff.hpp"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    InstallHandoff record;
    if (!decodeInstallHandoff(bytes, record)) return 0;
    auto encoded = encodeInstallHandoff(record);
    // Only a zone offset this writer cannot express may refuse to encode.
    if (!encoded) return 0;
    InstallHandoff again;
    if (!decodeInstallHandoff(*encoded, again) || !(again == record)) std::abort();
    return 0;
}
