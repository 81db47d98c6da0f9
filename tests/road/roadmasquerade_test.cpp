// Masking of sender numbers: round trips, the masked layout, and masked
// texts from outside that must be refused.
#include "road/roadmasquerade.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/mem.h"
#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;

// Exercises masking at two levels: masquerade and demasquerade with a key passed in, then the
// connector functions that take the key and the clear prefix length from connector_t. Digits are
// masked in groups of nine, ten digits coming out for a group, with a count digit in front of the
// last group telling how many digits that one carries. The bare functions report -1 for a bad key,
// -2 for bad text and -3 when masking lacks room, while qe_masq and qe_unmasq leave an address
// they cannot transform as it was.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* '@' (0x40) and '`' (0x60) have low 5 bits 0: XOR only. */
constexpr const char* kKeys[] = {"@abcd", "`\x01\x02\x03\x04", "k3y!x", "\x1f\xff\xff\xff\xff", "Azzzz"};

// Returns an empty string on refusal, so callers look at rc for the reason. On entry size is the
// room in out, afterwards the length without the terminator.
std::string mask(const char* key, const std::string& digits, int* rc)
{
    char out[128];
    int size = sizeof out;
    *rc = masquerade(key, digits.data(), static_cast<int>(digits.size()), out, &size);
    return *rc == 0 ? std::string(out, static_cast<size_t>(size)) : std::string();
}

// Hands over the string's size, so an embedded NUL reaches the parser instead of cutting the text
// short.
std::string unmask(const char* key, const std::string& masked, int* rc)
{
    char out[128];
    int size = sizeof out;
    *rc = demasquerade(key, masked.data(), static_cast<int>(masked.size()), out, &size);
    return *rc == 0 ? std::string(out, static_cast<size_t>(size)) : std::string();
}

TEST(Masquerade, RoundTripsOfRandomDigits)
{
    // The fixed seed gives the same digits on every run, so a failure can be repeated.
    std::mt19937 random(27);
    for (const char* key : kKeys) {
        // Forty digits need five groups, 51 characters masked, which the 128-byte buffers hold.
        for (int len = 1; len <= 40; len++) {
            for (int round = 0; round < 20; round++) {
                std::string digits;
                for (int i = 0; i < len; i++)
                    digits += static_cast<char>('0' + random() % 10);
                // A group travels as a number, which would lose leading zeros. Forcing up to three
                // of them checks that "000" does not come back as "0".
                if (round == 0)
                    digits.replace(0, std::min(len, 3), std::string(static_cast<size_t>(std::min(len, 3)), '0'));
                int rc = 0;
                std::string masked = mask(key, digits, &rc);
                ASSERT_EQ(rc, 0) << digits;
                // Rounds up: 10 digits give (10 + 8) / 9 = 2 groups, hence 21 characters, and the
                // count digit at index 10 is '1'.
                int groups = (len + 8) / 9;
                ASSERT_EQ(masked.size(), static_cast<size_t>(10 * groups + 1)) << digits;
                ASSERT_EQ(masked[static_cast<size_t>(10 * (groups - 1))], '0' + (len - 9 * (groups - 1)));
                EXPECT_EQ(unmask(key, masked, &rc), digits) << "key " << key;
                EXPECT_EQ(rc, 0);
            }
        }
    }
}

TEST(Masquerade, XorOnlyKey)
{
    int rc = 0;
    // '@' has rotation 0 and K = "abcd" little-endian = 0x64636261.
    std::string masked = mask("@abcd", "1", &rc);
    ASSERT_EQ(rc, 0);
    // The leading "1" is the count digit. The XOR gives 1684234848, already ten digits wide, so
    // the expected text needs no zero padding.
    EXPECT_EQ(masked, "1" + std::to_string(1u ^ 0x64636261u));
}

TEST(Masquerade, RefusedInput)
{
    char out[64];
    int size = sizeof out;
    // Keys of four and six characters and a null key are all refused; the digits passed with them
    // are valid, so the key alone decides.
    EXPECT_EQ(masquerade("abcdef", "123", 3, out, &size), -1) << "six-character key";
    EXPECT_EQ(demasquerade("abcdef", "10000000000", 11, out, &size), -1);
    EXPECT_EQ(masquerade("abcd", "123", 3, out, &size), -1) << "four-character key";
    EXPECT_EQ(masquerade(nullptr, "123", 3, out, &size), -1);
    EXPECT_EQ(masquerade("k3y!x", "INFO", 4, out, &size), -2);
    EXPECT_EQ(masquerade("k3y!x", "+4670", 5, out, &size), -2) << "'+' is no digit";
    EXPECT_EQ(masquerade("k3y!x", "46a70", 5, out, &size), -2);
    EXPECT_EQ(masquerade("k3y!x", "", 0, out, &size), -2);
    // Three digits mask to 11 characters and the terminator needs one more byte, so 11 fails and
    // 12 is the smallest size that works.
    size = 11;
    EXPECT_EQ(masquerade("k3y!x", "123", 3, out, &size), -3) << "no room for the terminator";
    size = 12;
    EXPECT_EQ(masquerade("k3y!x", "123", 3, out, &size), 0);
    EXPECT_EQ(size, 11);
}

TEST(Masquerade, HostileMaskedTexts)
{
    int rc = 0;
    // Thirteen digits make two groups, so the cases below cut or extend a valid text of 21
    // characters.
    std::string good = mask("k3y!x", "4670123456789", &rc);
    ASSERT_EQ(rc, 0);
    // Each text breaks the layout in some way. "19999999999", for example, has a valid length and
    // count digit, but its group 9999999999 exceeds 4294967295.
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"too short", "1234"},
        {"one short of a group", good.substr(0, good.size() - 1)},
        {"one over", good + "0"},
        {"count digit 0", "0" + std::string(10, '1')},
        {"count digit not a digit", "x" + std::string(10, '1')},
        {"group with a letter", "1" + std::string(9, '1') + "a"},
        {"group with a sign", "1+" + std::string(9, '1')},
        {"group above 32 bits", "19999999999"},
        {"plus sign in front", "+" + std::string(10, '0')},
        {"embedded NUL", std::string("1") + std::string(4, '1') + std::string(1, '\0') + std::string(5, '1')},
    };
    for (const auto& c : cases) {
        unmask("k3y!x", c.text, &rc);
        EXPECT_EQ(rc, -2) << c.label;
    }
    // A group that unmasks wider than its count: mask a 2-digit group and
    // claim it carries one digit.
    std::string two = mask("k3y!x", "99", &rc);
    ASSERT_EQ(rc, 0);
    // With a single group the count digit comes first. Lowering it from 2 to 1 leaves a group that
    // unmasks to 99, too wide for one digit.
    two[0] = '1';
    unmask("k3y!x", two, &rc);
    EXPECT_EQ(rc, -2);
    // With the XOR-only key "@abcd" a first group holding 4000000000
    // unmasks to ten digits, more than a group carries.
    char first[16];
    std::snprintf(first, sizeof first, "%010u", 4000000000u ^ 0x64636261u);
    // Group, count digit and group add up to 21 characters, a valid length, so the refusal comes
    // from the value of a group.
    unmask("@abcd", std::string(first) + "1" + std::string(first), &rc);
    EXPECT_EQ(rc, -2);
    char small[5];
    int size = sizeof small;
    // Unmasking reports a short buffer as -2, where masking uses -3.
    EXPECT_EQ(demasquerade("k3y!x", good.data(), static_cast<int>(good.size()), small, &size), -2) << "no room";
}

class MasqConnector : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A heap copy, because a test below releases the key with zek_free.
        c_->masqkey = xstrdup("k3y!x");
        c_->prefixlength = 2;
        // TransformsReportTheirCodes never calls run, yet TearDown frees the buffer, so it has to
        // be initialised here.
        vbuf_init0(&address_);
    }
    void TearDown() override { vbuf_freeptr(&address_); }
    // The function changes the buffer in place. The result is returned as a separate string, so it
    // can be fed into the next run although that reuses the buffer.
    std::string run(void (*func)(connector_t*, vbuf_t*), const char* text)
    {
        vbuf_init(&address_);
        vbuf_append(&address_, text);
        func(c_, &address_);
        return vbuf_tostring(&address_);
    }
    Connector c_{"masq"};
    vbuf_t address_;
};

TEST_F(MasqConnector, PrefixStaysInClear)
{
    std::string masked = run(qe_masq, "46701234567");
    // Two clear characters, one count digit and one ten-digit group make 13.
    EXPECT_EQ(masked.size(), 13u);
    EXPECT_EQ(masked.substr(0, 2), "46");
    EXPECT_EQ(run(qe_unmasq, masked.c_str()), "46701234567");
}

TEST_F(MasqConnector, UnchangedWhereNothingOrNothingValidFollowsThePrefix)
{
    EXPECT_EQ(run(qe_masq, "46"), "46");
    EXPECT_EQ(run(qe_masq, "46INFO"), "46INFO");
    EXPECT_EQ(run(qe_unmasq, ""), "");
    // After the prefix only five characters remain, too few for a count digit and a group, so the
    // address passes as already clear.
    EXPECT_EQ(run(qe_unmasq, "4612345"), "4612345");
    c_->prefixlength = 0;
    EXPECT_EQ(run(qe_masq, "+99123"), "+99123") << "'+' is masked only inside the prefix";
    c_->prefixlength = 1;
    std::string masked = run(qe_masq, "+99123");
    EXPECT_EQ(masked[0], '+');
    EXPECT_EQ(run(qe_unmasq, masked.c_str()), "+99123");
}

TEST_F(MasqConnector, WithoutKeyNothingHappens)
{
    zek_free(c_->masqkey);
    // The null pointer is what turns masking off; a freed pointer left here would be read by both
    // calls below.
    c_->masqkey = nullptr;
    EXPECT_EQ(run(qe_masq, "46701234567"), "46701234567");
    EXPECT_EQ(run(qe_unmasq, "46701234567"), "46701234567");
}

TEST_F(MasqConnector, TransformsReportTheirCodes)
{
    char out[64];
    int size = sizeof out;
    EXPECT_EQ(qe_domasq(c_, "46ABC", 5, out, &size), -2);
    // Three bytes hold the clear prefix but not the 13 characters of the result.
    size = 3;
    EXPECT_EQ(qe_domasq(c_, "46701", 5, out, &size), -3);
    size = sizeof out;
    ASSERT_EQ(qe_domasq(c_, "46701", 5, out, &size), 0);
    EXPECT_EQ(size, 13);
    char back[64];
    int backsize = sizeof back;
    ASSERT_EQ(qe_dounmasq(c_, out, size, back, &backsize), 0);
    EXPECT_EQ(std::string(back, static_cast<size_t>(backsize)), "46701");
}

}  // namespace
