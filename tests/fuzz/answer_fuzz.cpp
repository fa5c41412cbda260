// The service's answer: any status and body give a result, and the result keeps the
// record's rules (an error carries no verdict; only a 429 is a quota skip).
//
// The first byte picks the status among those the lookup tells apart; the rest is the
// body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lookup/virustotal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr long STATUSES[] = {200, 404, 429, 500, 401, 302, 0, 999};
    if (size == 0) return 0;
    const long status = STATUSES[data[0] % (sizeof STATUSES / sizeof STATUSES[0])];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string link = "https://www.virustotal.com/gui/file/" + std::string(64, '0');

    const korvane::scanner::ScanResult result =
        korvane::scanner::result_from_answer(status, body, link);

    if (result.threat_name) korvane::fuzz::fail("a threat name from the service");
    if (result.skipped_quota != (status == 429)) korvane::fuzz::fail("a quota skip but for 429");
    if (result.error) {
        if (result.malicious || result.total || result.link)
            korvane::fuzz::fail("an error that carries a verdict");
        if (result.is_threat()) korvane::fuzz::fail("an uncertain result judged a threat");
    } else {
        if (status != 200) korvane::fuzz::fail("a verdict from an answer other than 200");
        if (!result.malicious || !result.total || result.link != link)
            korvane::fuzz::fail("a verdict without its counts and link");
    }
    return 0;
}
