#include "db/sqllog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string shown(const std::string& sql)
{
    vbuf_t out;
    vbuf_init0(&out);
    sqllog_append(&out, sql.data(), static_cast<int>(sql.size()));
    std::string s(vbuf_tostring(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    return s;
}

TEST(SqlLog, PasswordLiteralsAreMasked)
{
    struct Case {
        const char* label;
        const char* sql;
        const char* expected;
    } cases[] = {
        {"assignment", "UPDATE zekuser SET password='s3cret' WHERE username='bob'",
         "UPDATE zekuser SET password='****' WHERE username='bob'"},
        {"comparison with alias and blanks", "SELECT u.userid FROM zekuser u WHERE u.password = 'pw' AND u.name='x'",
         "SELECT u.userid FROM zekuser u WHERE u.password = '****' AND u.name='x'"},
        {"column names in other words", "UPDATE t SET md5password='a', crypt_password=\"b\", XAUTHPASSWD='c', n='d'",
         "UPDATE t SET md5password='****', crypt_password=\"****\", XAUTHPASSWD='****', n='d'"},
        {"quoted identifier", "UPDATE t SET `password`='a' WHERE id=1", "UPDATE t SET `password`='****' WHERE id=1"},
        {"escaped quote inside the secret", "UPDATE t SET password='it\\'s, ok' WHERE id=2",
         "UPDATE t SET password='****' WHERE id=2"},
        {"doubled quote inside the secret", "UPDATE t SET password='it''s' WHERE id=2",
         "UPDATE t SET password='****' WHERE id=2"},
        {"function around the secret", "UPDATE t SET password=MD5(CONCAT('salt', 'pw')), n='x'",
         "UPDATE t SET password=MD5(CONCAT('****', '****')), n='x'"},
        {"list", "SELECT 1 FROM t WHERE password IN ('a', 'b') AND n='c'",
         "SELECT 1 FROM t WHERE password IN ('****', '****') AND n='c'"},
        {"literal first", "SELECT 1 FROM t WHERE 'pw' = password", "SELECT 1 FROM t WHERE '****' = password"},
        {"value rows by column", "INSERT INTO zekuser (username, password, note) VALUES ('bob', 'pw1', 'n1'), ('al', 'pw2', 'n2')",
         "INSERT INTO zekuser (username, password, note) VALUES ('bob', '****', 'n1'), ('al', '****', 'n2')"},
        {"configuration rows", "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
                               "(1, 1, 'SSL_PASSWORD', 'secret', NOW()), (1, 2, 'PORT', '25', NOW())",
         "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
         "(1, 1, 'SSL_PASSWORD', '****', NOW()), (1, 2, 'PORT', '25', NOW())"},
        {"configuration value by key", "UPDATE cfg_general SET value='secret' WHERE keyname='XAUTHPASSWORD'",
         "UPDATE cfg_general SET value='****' WHERE keyname='XAUTHPASSWORD'"},
        {"nothing to hide", "SELECT msgid, username FROM routelog WHERE msgid='12' -- note",
         "SELECT msgid, username FROM routelog WHERE msgid='12' -- note"},
        {"unterminated literal", "UPDATE t SET password='abc", "UPDATE t SET password='****"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.sql), c.expected) << c.label;
}

TEST(SqlLog, NulBytesAndLengthAreKept)
{
    static const char kSql[] = "UPDATE t SET password='a\0b', n='c\0d'";
    static const char kExpected[] = "UPDATE t SET password='****', n='c\0d'";
    std::string sql(kSql, sizeof kSql - 1);
    std::string expected(kExpected, sizeof kExpected - 1);
    EXPECT_EQ(shown(sql), expected);
}

TEST(SqlLog, ServerMessagesLoseWhatTheyQuoteOfSecrets)
{
    struct Case {
        const char* label;
        const char* sql;
        const char* message;
        const char* expected;
    } cases[] = {
        {"quotation cut in the middle of the secret", "UPDATE t SET password='topsecret' WHERE id=1 ORDER",
         "You have an error in your SQL syntax; check the manual near 'topsec' at line 1",
         "You have an error in your SQL syntax; check the manual near '****' at line 1"},
        {"secret elsewhere", "UPDATE t SET password='topsecret'", "Data too long: topsecret",
         "Data too long: ****"},
        {"no secret: message unchanged", "UPDATE t SET n='x' WHERE", "near '' at line 1", "near '' at line 1"},
    };
    for (const auto& c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        sqllog_append_message(&out, c.sql, -1, c.message);
        EXPECT_STREQ(vbuf_tostring(&out), c.expected) << c.label;
        vbuf_freeptr(&out);
    }
}

}  // namespace
