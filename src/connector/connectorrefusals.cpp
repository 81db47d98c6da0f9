/*
 * Counts refused connections by reason and by address and turns the counts into one log line.
 * refusal_count records a refusal and says whether the line is due, refusal_due asks the same
 * without a new refusal, and refusal_line writes the text and empties the tally. The caller must
 * call refusal_line once told that it is due, since the counts are cleared nowhere else.
 */
#include "connector/connectorrefusals.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// Indexed by gate_refusal_t, so the order must follow the enum.
constexpr const char* kRefusalTexts[GATE_REFUSALS] = {
    "refused at the gate by its first frame", "sent no first frame within its budget",
    "ended its side in a frame",              "refused while the gate held its most bytes",
    "found no free session in time",          "found no free instance in time",
};

/* One more refusal of ip among the addresses kept. */
void count_address(refusal_tally_t* tally, const char* ip)
{
    auto& kept = tally->addresses;
    for (auto& [address, count] : kept) {
        if (address == ip) {
            count++;
            return;
        }
    }
    if (kept.size() < kRefusalAddresses) {
        kept.emplace_back(ip, 1);
        return;
    }
    // All places are taken: if the least seen address has 3, the newcomer takes its place with 4.
    // The kept counts therefore still add up to all refusals, though a single one may be too high.
    auto least = std::min_element(kept.begin(), kept.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    least->first = ip;
    least->second++;
}

}  // namespace

const char* gate_refusal_text(gate_refusal_t why)
{
    return why >= 0 && why < GATE_REFUSALS ? kRefusalTexts[why] : "refused";
}

bool refusal_count(refusal_tally_t* tally, gate_refusal_t why, const char* ip, time_t now, int period_seconds)
{
    if (why < 0 || why >= GATE_REFUSALS)
        return false;
    tally->by_reason[why]++;
    // Refusals without an address share the empty one.
    count_address(tally, ip != nullptr ? ip : "");
    long count = 0;
    return periodic_line_due(&tally->line, now, period_seconds, &count) != 0;
}

bool refusal_due(refusal_tally_t* tally, time_t now, int period_seconds)
{
    long count = 0;
    return periodic_line_pending(&tally->line, now, period_seconds, &count) != 0;
}

std::string refusal_line(refusal_tally_t* tally)
{
    long total = std::accumulate(std::begin(tally->by_reason), std::end(tally->by_reason), 0L);
    std::string text = "connections refused since the last such line: " + std::to_string(total) + " (";
    const char* comma = "";
    for (int why = 0; why < GATE_REFUSALS; why++) {
        if (tally->by_reason[why] == 0)
            continue;
        text += comma + std::to_string(tally->by_reason[why]) + " " + kRefusalTexts[why];
        comma = ", ";
    }
    text += "), most from ";
    auto& kept = tally->addresses;
    size_t named = std::min(kept.size(), kRefusalAddressesSaid);
    // Only the places that will be named need sorting.
    std::partial_sort(kept.begin(), kept.begin() + static_cast<long>(named), kept.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < named; i++)
        text += (i > 0 ? ", " : "") + kept[i].first + " (" + std::to_string(kept[i].second) + ")";
    std::fill(std::begin(tally->by_reason), std::end(tally->by_reason), 0L);
    kept.clear();
    return text;
}
