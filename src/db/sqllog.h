/* The loggable form of an SQL statement: what any log line, the profile's
 * own file and the profiling file show of a statement, with every
 * password literal written as '****'.
 *
 * A literal counts as a password when it is compared with or assigned to
 * a column whose name contains "password" or "passwd" (in any case, with
 * or without a table alias), when it stands at the place of such a column
 * in the value rows of "(columns) VALUES (...)", or when it follows, in
 * the same row, a literal that names a password key (a configuration row
 * such as (..., 'SSL_PASSWORD', 'secret', ...)); in a statement that
 * names such a key, literals compared with or assigned to a column named
 * "value" count as well. Masking more than needed is harmless; the
 * statement itself is never changed.
 */
#ifndef ZEK_DB_SQLLOG_H
#define ZEK_DB_SQLLOG_H

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Appends the statement (len bytes; below 0: its string length) with its
 * password literals masked. NULL sql appends nothing. */
void sqllog_append(vbuf_t* out, const char* sql, int len);

/* Appends text, a message about the statement (such as the server's error
 * text, which may quote part of it), with whatever it quotes of the
 * statement's password literals masked. */
void sqllog_append_message(vbuf_t* out, const char* sql, int len, const char* text);

ZEK_END_DECLS

#ifdef __cplusplus
/* The loggable form of one statement, made on its first use, so that a
 * statement no line quotes costs nothing. */
class LoggableSql {
public:
    LoggableSql(const char* sql, int len) : sql_(sql), len_(len) { vbuf_init0(&text_); }
    ~LoggableSql() { vbuf_freeptr(&text_); }
    LoggableSql(const LoggableSql&) = delete;
    LoggableSql& operator=(const LoggableSql&) = delete;

    const vbuf_t* buf()
    {
        if (!made_) {
            sqllog_append(&text_, sql_, len_);
            made_ = true;
        }
        return &text_;
    }
    const char* c_str() { return vbuf_tostring(buf()); }

private:
    const char* sql_;
    int len_;
    bool made_ = false;
    vbuf_t text_;
};
#endif

#endif
