/*
 * Masks password literals in an SQL text, and in messages that quote such a text. The text is cut
 * into tokens, and the constructor of Masker flags the literals to hide in one pass for each
 * pattern. Then append writes the statement with the flagged contents replaced, while secrets
 * hands their raw texts to sqllog_append_message, which looks for them in the message. Tokens are
 * byte offsets into the caller's text and the views point there too, so that text must stay in
 * place while they are in use.
 */
#include "db/sqllog.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMask = "****";

enum class Kind { Word, Literal, Number, Op, Punct };

/* One token: [begin, end) is the whole token, [cbegin, cend) its text (the
 * inside of a quoted literal or identifier). */
struct Token {
    // Names in back quotes are Word, so they match like bare ones; both '...' and "..." are
    // Literal.
    Kind kind;
    size_t begin, end;
    // Masking replaces this inner range, which leaves the quotes standing. For tokens without
    // quotes it equals [begin, end).
    size_t cbegin, cend;
};

// Bytes from 0x80 up belong to words, so a UTF-8 name stays one token. The parameter is unsigned
// because isalnum is undefined for negative values other than EOF.
bool word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

/* The end of a quoted run that starts at i (the opening quote); a doubled
 * quote continues it, and for literals a backslash escapes the next byte.
 * An unterminated run ends with the text. */
size_t quoted_end(std::string_view s, size_t i, bool backslash)
{
    char q = s[i];
    size_t j = i + 1;
    while (j < s.size()) {
        // A backslash as the last byte carries j past the end; the loop then stops and the text's
        // size is returned, not j.
        if (backslash && s[j] == '\\') {
            j += 2;
            continue;
        }
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j;
        }
        j++;
    }
    return s.size();
}

size_t skip_comment(std::string_view s, size_t i)
{
    if (s[i] == '/') {
        size_t e = s.find("*/", i + 2);
        return e == std::string_view::npos ? s.size() : e + 2;
    }
    size_t e = s.find('\n', i);
    return e == std::string_view::npos ? s.size() : e + 1;
}

bool comment_at(std::string_view s, size_t i)
{
    if (s[i] == '#')
        return true;
    if (i + 1 >= s.size())
        return false;
    if (s[i] == '/' && s[i + 1] == '*')
        return true;
    // As in MySQL, "--" opens a comment only before white space or at the end of the text: in 5--3
    // the two signs stay arithmetic.
    return s[i] == '-' && s[i + 1] == '-' && (i + 2 >= s.size() || std::isspace(static_cast<unsigned char>(s[i + 2])));
}

size_t op_length(std::string_view s, size_t i)
{
    // Longer operators stand before their own prefixes. If "<=" came before "<=>", password <=>
    // 'x' would give the operator "<=", which comparison() rejects, and 'x' would stay readable.
    for (std::string_view op : {"<=>", "<>", "!=", ":=", "<=", ">=", "=", "<", ">"})
        if (s.substr(i, op.size()) == op)
            return op.size();
    return 0;
}

// Every branch moves i forward, so the loop ends on any input. For password='abc' the result is
// Word [0,8), Op [8,9) and Literal [9,14) with the text [10,13).
std::vector<Token> tokenize(std::string_view s)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            i++;
        } else if (comment_at(s, i)) {
            // Comments are tested before quotes, so an apostrophe inside a comment opens no
            // literal.
            i = skip_comment(s, i);
        } else if (c == '\'' || c == '"' || c == '`') {
            size_t e = quoted_end(s, i, c != '`');
            // An unterminated literal has no closing quote to step over and ends with the text.
            size_t end = e < s.size() ? e + 1 : e;
            tokens.push_back({c == '`' ? Kind::Word : Kind::Literal, i, end, i + 1, std::min(e, s.size())});
            i = end;
        } else if (word_byte(c)) {
            size_t j = i;
            while (j < s.size() && word_byte(static_cast<unsigned char>(s[j])))
                j++;
            // The first byte decides: 12ab is a Number, ab12 a Word.
            tokens.push_back({std::isdigit(c) ? Kind::Number : Kind::Word, i, j, i, j});
            i = j;
        } else if (size_t n = op_length(s, i)) {
            tokens.push_back({Kind::Op, i, i + n, i, i + n});
            i += n;
        } else {
            tokens.push_back({Kind::Punct, i, i + 1, i, i + 1});
            i++;
        }
    }
    return tokens;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// A substring is enough, so SSL_PASSWORD and user_passwd both match. Column names and key literals
// are tested with the same rule.
bool names_password(std::string_view text)
{
    std::string l = lower(text);
    return l.find("password") != std::string::npos || l.find("passwd") != std::string::npos;
}

class Masker {
public:
    // names_key_ must be settled before the three passes, because sensitive() and key_rows() read
    // it. The passes just set flags to true, so their own order does not matter.
    explicit Masker(std::string_view sql) : s_(sql), t_(tokenize(sql)), masked_(t_.size(), false)
    {
        for (const Token& t : t_)
            if (t.kind == Kind::Literal && names_password(text(t)))
                names_key_ = true;
        comparisons();
        column_rows();
        key_rows();
    }

    void append(vbuf_t* out) const
    {
        // The first byte not yet written. For password='abc' the loop writes bytes 0 to 9, then
        // the mask, and sets this to 13, so the closing quote follows after the loop. An empty
        // literal gets the mask too and does not show that it was empty.
        size_t at = 0;
        for (size_t i = 0; i < t_.size(); i++) {
            if (!masked_[i])
                continue;
            vbuf_append2(out, s_.data() + at, static_cast<int>(t_[i].cbegin - at));
            vbuf_append2(out, kMask.data(), static_cast<int>(kMask.size()));
            at = t_[i].cend;
        }
        vbuf_append2(out, s_.data() + at, static_cast<int>(s_.size() - at));
    }

    /* The texts of the masked literals as the statement writes them. */
    std::vector<std::string_view> secrets() const
    {
        // Empty literals are left out: replace_all would find an empty text at every position and
        // not come to an end.
        std::vector<std::string_view> out;
        for (size_t i = 0; i < t_.size(); i++)
            if (masked_[i] && t_[i].cend > t_[i].cbegin)
                out.push_back(text(t_[i]));
        return out;
    }

private:
    std::string_view text(const Token& t) const { return s_.substr(t.cbegin, t.cend - t.cbegin); }

    // False past the last token, so callers can ask about i + 1 or i + 2 without a bounds check of
    // their own.
    bool is(size_t i, Kind kind) const { return i < t_.size() && t_[i].kind == kind; }
    bool punct(size_t i, char c) const { return is(i, Kind::Punct) && s_[t_[i].begin] == c; }
    // The text is lowered before the comparison, so w must be given in lower case.
    bool word(size_t i, std::string_view w) const { return is(i, Kind::Word) && lower(text(t_[i])) == w; }

    /* A password column; in comparisons also the value column of a
     * statement that names a password key. */
    bool sensitive(size_t i, bool compared) const
    {
        if (!is(i, Kind::Word))
            return false;
        // In SET value = 'x' WHERE name = 'SSL_PASSWORD' the key literal sets names_key_, and that
        // makes "value" sensitive and 'x' masked.
        return names_password(text(t_[i])) || (compared && names_key_ && lower(text(t_[i])) == "value");
    }

    bool comparison(size_t i) const
    {
        // The ordering operators do not count; =, <=>, <>, != and := do.
        if (is(i, Kind::Op))
            return text(t_[i]) != "<" && text(t_[i]) != ">" && text(t_[i]) != "<=" && text(t_[i]) != ">=";
        return word(i, "like") || word(i, "in");
    }

    bool ends_expression(size_t i) const
    {
        if (punct(i, ',') || punct(i, ';'))
            return true;
        static constexpr std::string_view kWords[] = {"and",   "or",   "xor",   "where", "order", "group",  "limit",
                                                      "having", "from", "on",    "union", "set",   "values", "select"};
        if (!is(i, Kind::Word))
            return false;
        std::string l = lower(text(t_[i]));
        for (std::string_view w : kWords)
            if (l == w)
                return true;
        return false;
    }

    /* Every literal of the expression that starts at token i. */
    void mask_expression(size_t i)
    {
        // Commas and keywords inside parentheses do not end the expression. In password =
        // CONCAT('a', 'b'), name = 'x' the comma at depth 1 is passed, 'a' and 'b' are masked, and
        // the comma at depth 0 stops the scan before 'x'.
        int depth = 0;
        for (; i < t_.size(); i++) {
            if (punct(i, '(')) {
                depth++;
            } else if (punct(i, ')')) {
                // This parenthesis closes a group opened before the expression, so the expression
                // ends with it.
                if (depth == 0)
                    return;
                depth--;
            } else if (depth == 0 && ends_expression(i)) {
                return;
            } else if (is(i, Kind::Literal)) {
                masked_[i] = true;
            }
        }
    }

    /* column = 'x', column LIKE 'x', column IN ('x', ...), 'x' = column. */
    void comparisons()
    {
        for (size_t i = 0; i < t_.size(); i++) {
            if (sensitive(i, true) && comparison(i + 1))
                mask_expression(i + 2);
            // With the literal on the left an operator is required, so LIKE and IN do not count
            // here, and just this one literal is masked.
            if (is(i, Kind::Literal) && is(i + 1, Kind::Op) && comparison(i + 1) && sensitive(i + 2, true))
                masked_[i] = true;
        }
    }

    /* The index past the group opened at i, and the token ranges of its
     * comma-separated elements. */
    size_t group(size_t i, std::vector<std::pair<size_t, size_t>>& elements) const
    {
        // Token i must be the opening parenthesis. For (a, b) at tokens 0 to 4 the elements are
        // [1,2) and [3,4) and the result is 5. An unclosed group runs to the last token.
        int depth = 0;
        size_t start = i + 1;
        for (size_t j = i + 1; j < t_.size(); j++) {
            if (punct(j, '(')) {
                depth++;
            } else if (punct(j, ')')) {
                if (depth == 0) {
                    elements.emplace_back(start, j);
                    return j + 1;
                }
                depth--;
            } else if (depth == 0 && punct(j, ',')) {
                elements.emplace_back(start, j);
                start = j + 1;
            }
        }
        elements.emplace_back(start, t_.size());
        return t_.size();
    }

    void mask_literals(size_t from, size_t to)
    {
        for (size_t k = from; k < to; k++)
            if (is(k, Kind::Literal))
                masked_[k] = true;
    }

    /* (a, password, b) VALUES (1, 'x', 2), (...) */
    void column_rows()
    {
        for (size_t i = 0; i < t_.size(); i++) {
            if (!punct(i, '('))
                continue;
            std::vector<std::pair<size_t, size_t>> columns;
            size_t next = group(i, columns);
            if (!word(next, "values") && !word(next, "value"))
                continue;
            std::vector<bool> secret(columns.size(), false);
            bool any = false;
            for (size_t c = 0; c < columns.size(); c++) {
                // An element is read as a column name when it is exactly one token; this also
                // rules out the empty element of "()".
                bool single = columns[c].second == columns[c].first + 1;
                // Passing false keeps a column named "value" from counting here; key_rows()
                // decides by the key in the row instead.
                secret[c] = single && sensitive(columns[c].first, false);
                any = any || secret[c];
            }
            if (!any)
                continue;
            size_t row = next + 1;
            while (punct(row, '(')) {
                std::vector<std::pair<size_t, size_t>> values;
                size_t after = group(row, values);
                // Rows may be shorter or longer than the column list, so both sizes bound the
                // loop. With (name, password) and ('bob', 'abc') just the second element is
                // masked.
                for (size_t v = 0; v < values.size() && v < secret.size(); v++)
                    if (secret[v])
                        mask_literals(values[v].first, values[v].second);
                // Without a comma the rows are over. Assignments in a following ON DUPLICATE KEY
                // UPDATE are found by comparisons().
                if (!punct(after, ','))
                    break;
                row = after + 1;
            }
        }
    }

    /* (..., 'PASSWORD', 'x', ...): the element after one that names a
     * password key. */
    void key_rows()
    {
        if (!names_key_)
            return;
        for (size_t i = 0; i < t_.size(); i++) {
            if (!punct(i, '('))
                continue;
            std::vector<std::pair<size_t, size_t>> elements;
            // The returned index is not used: the outer loop visits nested parentheses in their
            // own turn.
            group(i, elements);
            for (size_t e = 0; e + 1 < elements.size(); e++) {
                bool names = false;
                for (size_t k = elements[e].first; k < elements[e].second; k++)
                    names = names || (is(k, Kind::Literal) && names_password(text(t_[k])));
                // In (1, 'SSL_PASSWORD', 'abc') the second element names the key, so 'abc' is
                // masked. The last element has no successor, hence the bound e + 1.
                if (names)
                    mask_literals(elements[e + 1].first, elements[e + 1].second);
            }
        }
    }

    std::string_view s_;
    // Must stay declared before masked_, whose initialiser takes its size; members are initialised
    // in the order of declaration.
    std::vector<Token> t_;
    std::vector<bool> masked_;
    bool names_key_ = false;
};

// The search resumes behind the inserted mask; otherwise a secret such as "*" would be found in
// the mask again without end. The text to replace must not be empty.
void replace_all(std::string& text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size()))
        text.replace(at, what.size(), kMask);
}

}  // namespace

void sqllog_append(vbuf_t* out, const char* sql, int len)
{
    if (!out || !sql)
        return;
    std::string_view s(sql, len < 0 ? std::strlen(sql) : static_cast<size_t>(len));
    Masker(s).append(out);
}

void sqllog_append_message(vbuf_t* out, const char* sql, int len, const char* text)
{
    if (!out || !text)
        return;
    std::string message(text);
    if (sql) {
        std::string_view s(sql, len < 0 ? std::strlen(sql) : static_cast<size_t>(len));
        // The views refer to the caller's sql and not to the temporary Masker, so they outlive it.
        std::vector<std::string_view> secrets = Masker(s).secrets();
        // A statement without secrets keeps the quotation, which helps to find the error.
        if (!secrets.empty()) {
            /* The server quotes the statement from the place of an error
             * on, cut to a length of its own, so a secret may show only in
             * part there: the whole quotation goes. */
            size_t near = message.find("near '");
            if (near != std::string::npos) {
                size_t from = near + 6;
                // Searched from the back, because the quoted statement may itself contain "' at
                // line". Without a usable end mark everything after the opening quote goes.
                size_t to = message.rfind("' at line");
                if (to == std::string::npos || to < from)
                    to = message.size();
                message.replace(from, to - from, kMask);
            }
            // Secrets can also stand outside the "near" quotation, as in a message that quotes a
            // duplicate value.
            for (std::string_view secret : secrets)
                replace_all(message, secret);
        }
    }
    vbuf_append2(out, message.data(), static_cast<int>(message.size()));
}
