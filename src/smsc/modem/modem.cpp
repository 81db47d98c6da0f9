/*
 * Drives a Hayes modem on a serial line for one connector instance: it opens the device under a
 * lock, exchanges AT commands and results, dials, waits for calls and hangs up. Commands leave
 * through send_line; replies return through mread_message, whose reader cuts one result out of the
 * byte stream and leaves its code in the IoData's message field, where callers test it. Each read
 * overwrites that field, so it must be examined before the next one. modem_connect opens the line
 * when needed, modem_answer expects it open, and modem_disconnect ends it.
 */
#include "smsc/modem/modem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "smsc/modem/modemlock.h"

modem_tunables_t modem_tunables = {3000, 1000, 60000, 30000, 2000, 100};

namespace {

constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
constexpr char kDle = 0x10;
// &D2 makes the modem hang up when DTR drops, which modem_disconnect relies on; Q0 keeps result
// codes coming and E0 stops the echo that would otherwise be read as a result. An INITSTRING
// replaces all of this.
constexpr const char* kDefaultInit = "AT&F&C1&D2Q0E0";

const char* line_name(const IoData* FD) { return FD != nullptr && FD->line != nullptr ? FD->line : ""; }

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
void deadline_ms(int ms, deadline_t* deadline) { deadline_init_usecs(ms / 1000, (ms % 1000) * 1000L, deadline); }

/* The bytes a read takes: a caller's buffer first, then the line. */
struct Source {
    const char* buf;
    int size;
    int pos;
    // May be null when the line has no buffer; next_byte then fails once buf is used up.
    BUFF* fb;
    const deadline_t* deadline;
};

bool next_byte(Source& s, char* c)
{
    if (s.pos < s.size) {
        *c = s.buf[s.pos++];
        return true;
    }
    return s.fb != nullptr && xbreadt(s.fb, c, 1, s.deadline) == 1;
}

/* Takes the LF that follows a result's CR, when it comes within the
 * grace; any other byte stays for whoever reads next (after CONNECT that
 * is the protocol of the call). */
void skip_lf(Source& s)
{
    // While the caller's buffer still has bytes, the next one decides alone and the line is
    // neither read nor waited for.
    if (s.pos < s.size) {
        if (s.buf[s.pos] == '\n')
            s.pos++;
        return;
    }
    if (s.fb == nullptr)
        return;
    deadline_t grace;
    deadline_init_usecs(modem_tunables.lf_grace_ms / 1000, (modem_tunables.lf_grace_ms % 1000) * 1000L, &grace);
    char c;
    // Stepping the read index back returns the byte just taken, so the next reader gets it first.
    if (xbreadt(s.fb, &c, 1, &grace) == 1 && c != '\n' && s.fb->rinx > 0)
        s.fb->rinx--;
}

enum class ReadState { FIRST_TIME, DTMF, VERBOSE, NUMERIC };

/* The reader's states over the source; 0 with a result, -1 without. */
int read_result(IoData* FD, Source& s)
{
    ReadState state = ReadState::FIRST_TIME;
    std::string text;
    for (;;) {
        char c;
        if (!next_byte(s, &c)) {
            xlog(LOG_DEBUG, "%s: read timeout\n", line_name(FD));
            return -1;
        }
        switch (state) {
        case ReadState::FIRST_TIME:
            if (c == '\r' || c == '\n')
                break;
            if (c == kXon) {
                xlog(LOG_DEBUG, "%s: Got XON\n", line_name(FD));
                FD->message = MODEM_RESULT_XON;
                return 0;
            }
            if (c == kDle) {
                state = ReadState::DTMF;
            } else if (c >= '0' && c <= '9') {
                FD->message = c - '0';
                // Only the first digit counts; whatever follows is skipped up to CR or LF.
                state = ReadState::NUMERIC;
            } else {
                text.push_back(c);
                state = ReadState::VERBOSE;
            }
            break;
        case ReadState::VERBOSE:
            if (std::isprint(static_cast<unsigned char>(c))) {
                // Excess characters are still consumed but not stored, so an overlong line ends as
                // one result instead of spilling into the next.
                if (text.size() < MODEM_MAX_RESULT)
                    text.push_back(c);
                break;
            }
            // Any unprintable byte ends the text and is consumed; only after CR is a following LF
            // looked for.
            if (c == '\r')
                skip_lf(s);
            std::snprintf(FD->msgtxt, sizeof FD->msgtxt, "%s", text.c_str());
            msg_parse(FD, text.c_str());
            return 0;
        case ReadState::NUMERIC:
            if (c == '\r' || c == '\n') {
                if (c == '\r')
                    skip_lf(s);
                xlog(LOG_DEBUG, "%s: Numeric message=%d\n", line_name(FD), FD->message);
                return 0;
            }
            break;
        case ReadState::DTMF:
            xlog(LOG_DEBUG, "%s: This should never happen!\n", line_name(FD));
            FD->message = MODEM_RESULT_NONE;
            return -1;
        }
    }
}

bool stopping(connectorchild_t* cc) { return connector_shouldterminate(cc) != 0; }

/* Waits, a second at a time, until the line has input: false at the
 * deadline, on a closed line or when the instance must stop. */
bool wait_input(connectorchild_t* cc, const deadline_t* overall)
{
    for (;;) {
        if (stopping(cc))
            return false;
        // Bytes already read into the buffer would not wake a poll on the descriptor, so they are
        // checked first.
        if (fd_input_buffered(cc->FD) > 0)
            return true;
        struct timeval left;
        if (deadline_remains(overall, &left) != 0)
            return false;
        // Slices of at most a second keep the stop check frequent. The added millisecond keeps a
        // remainder below 1 ms from becoming a zero wait that spins: 400 ms left polls for 401.
        long ms = std::min(1000L, left.tv_sec * 1000L + left.tv_usec / 1000 + 1);
        BUFF* fb = fd_fb_get(cc->FD);
        if (fb == nullptr)
            return false;
        int rc = io_poll(fb->fd, 0, static_cast<int>(ms / 1000), static_cast<int>(ms % 1000) * 1000);
        fd_fb_release(cc->FD, fb);
        if (rc < 0)
            return false;
        if (rc > 0)
            return true;
    }
}

/* Reads the next result within overall, watching for a stop meanwhile. */
int read_watched(connectorchild_t* cc, deadline_t* overall)
{
    if (!wait_input(cc, overall)) {
        cc->FD->message = MODEM_RESULT_NONE;
        return -1;
    }
    return mread_message(cc->FD, overall);
}

int read_ms(IoData* FD, int ms)
{
    deadline_t deadline;
    deadline_ms(ms, &deadline);
    return mread_message(FD, &deadline);
}

// CR, blanks and semicolons are among the refused characters, so a number cannot end the ATDT
// command early. An empty number is refused too.
bool dial_characters(std::string_view number)
{
    if (number.empty())
        return false;
    return std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= '0' && c <= '9') || std::strchr("+*#,WPTwpt", c) != nullptr;
    });
}

/* Line settings and the first dialogue of modem_open, on the open line. */
int prepare(connectorchild_t* cc, BUFF* fb)
{
    IoData* FD = cc->FD;
    connector_t* c = cc->connector;
    FD->baud = c->modem_bps > 0 ? c->modem_bps : 9600;
    FD->databits = 8;
    FD->parity = 'N';
    // A failure here is only logged, and the dialogue goes on with the line as it is.
    if (set_termio(fb->fd, FD) != 0 || set_flow(fb->fd, 3) != 0)
        CCLOG(cc, LOG_WARNING, "cannot apply the line settings of %s\n", line_name(FD));
    send_line(fb, "AT");
    // The second read serves a modem that still echoes: the echoed "AT" is read first as an
    // unknown result, and the OK follows it.
    if (read_ms(FD, modem_tunables.open_ms) != 0 || FD->message != MODEM_RESULT_OK)
        read_ms(FD, modem_tunables.open_again_ms);
    const char* init = c->initstring != nullptr && *c->initstring != '\0' ? c->initstring : kDefaultInit;
    // The answer to the init string is left unread here; modem_open reads it after giving back its
    // reference.
    send_line(fb, init);
    return 0;
}

}  // namespace

// Tests only for the presence of the buffer; the modem itself is not asked.
int modem_line_open(IoData* FD)
{
    BUFF* fb = fd_fb_get_for_close(FD);
    fd_fb_release(FD, fb);
    return fb != nullptr ? 1 : 0;
}

int modem_command(IoData* FD, const char* command)
{
    BUFF* fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    int rc = send_line(fb, command);
    fd_fb_release(FD, fb);
    return rc;
}

int mread_message(IoData* FD, deadline_t* deadline) { return mread_message_buf(FD, nullptr, 0, deadline); }

int mread_message_buf(IoData* FD, const char* buf, int size, deadline_t* deadline)
{
    if (FD == nullptr)
        return -1;
    // Cleared before reading, so a time-out cannot leave an earlier result's text behind.
    FD->message = MODEM_RESULT_NONE;
    FD->msgtxt[0] = '\0';
    Source s = {buf, buf != nullptr ? std::max(size, 0) : 0, 0, fd_fb_get(FD), deadline};
    int rc = read_result(FD, s);
    fd_fb_release(FD, s.fb);
    return rc;
}

void msg_parse(IoData* FD, const char* text)
{
    if (FD == nullptr || text == nullptr)
        return;
    std::string_view t(text);
    if (t.size() == 1)
        xlog(LOG_DEBUG, "msg_parse: <%s> len=%d *buf=%d\n", text, 1, static_cast<unsigned char>(t[0]));
    else
        xlog(LOG_DEBUG, "msg_parse: <%s> len=%d\n", text, static_cast<int>(t.size()));
    FD->message = MODEM_RESULT_NONE;
    // Single characters never reach the table: XON and XOFF get their codes, any other stays
    // unknown.
    if (t.size() == 1) {
        if (t[0] == kXon)
            FD->message = MODEM_RESULT_XON;
        else if (t[0] == kXoff)
            FD->message = MODEM_RESULT_XOFF;
        return;
    }
    static constexpr struct {
        std::string_view text;
        bool prefix;
        int code;
    } table[] = {
        {"OK", false, MODEM_RESULT_OK},
        {"RING", false, MODEM_RESULT_RING},
        {"NO CARRIER", false, MODEM_RESULT_NO_CARRIER},
        {"ERROR", false, MODEM_RESULT_ERROR},
        {"CONNECT", true, MODEM_RESULT_CONNECT},
        {"VCON", false, MODEM_RESULT_CONNECT},
        {"NO DIAL TONE", false, MODEM_RESULT_NO_DIALTONE},
        {"NO DIALTONE", false, MODEM_RESULT_NO_DIALTONE},
        {"BUSY", false, MODEM_RESULT_BUSY},
        {"NO ANSWER", false, MODEM_RESULT_NO_ANSWER},
        {"+FCO", true, MODEM_RESULT_CONNECT},
        {"CED", false, MODEM_RESULT_CED},
    };
    for (const auto& row : table) {
        // Rows match whole texts unless marked as prefix: "CONNECT 9600" gives 1, and so does
        // "CONNECTED", while "OK 1" stays unknown.
        if (row.prefix ? t.substr(0, row.text.size()) == row.text : t == row.text) {
            FD->message = row.code;
            return;
        }
    }
    char id[sizeof FD->remote_id] = "";
    // The message stays -1 for these lines, so a caller waiting for CONNECT reads on. Leading
    // blanks are dropped: "  123" is stored as "123". An empty pair of quotes leaves remote_id
    // unchanged.
    if (std::sscanf(text, "+FTI: \"%63[^\"]\"", id) == 1 || std::sscanf(text, "+FTSI: \"%63[^\"]\"", id) == 1) {
        const char* start = id;
        while (*start == ' ')
            start++;
        std::snprintf(FD->remote_id, sizeof FD->remote_id, "%s", start);
    }
}

int modem_open(connectorchild_t* cc)
{
    IoData* FD = cc->FD;
    const char* line = line_name(FD);
    CCLOG(cc, LOG_DEBUG, "line=%s\n", line);
    if (is_locked(line) != 0) {
        CCLOG(cc, LOG_ERROR, "device %s already locked\n", line);
        return -1;
    }
    // The lock comes before the open, so the device is not touched while another holder uses it.
    // The failure paths up to the buffer check remove it again.
    if (create_lock(line) != 0) {
        CCLOG(cc, LOG_ERROR, "could not lock %s\n", line);
        return -1;
    }
    // O_NONBLOCK lets the open return without waiting for carrier, and O_NOCTTY keeps the line
    // from becoming the controlling terminal.
    int fd = open(line, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        CCLOG(cc, LOG_ERROR, "can't open %s errno=%d\n", line, errno);
        remove_lock(line);
        return -1;
    }
    BUFF* fb = fd_fb_get(FD);
    if (fb == nullptr) {
        fd_fb_create(FD, fd);
        fb = fd_fb_get(FD);
    } else {
        // The IoData already has a buffer, which is used instead; the new descriptor would
        // otherwise leak.
        close(fd);
    }
    if (fb == nullptr) {
        remove_lock(line);
        return -1;
    }
    prepare(cc, fb);
    fd_fb_release(FD, fb);
    if (read_ms(FD, modem_tunables.open_ms) == 0 && FD->message == MODEM_RESULT_ERROR) {
        CCLOG(cc, LOG_ERROR, "Modem init failed\n");
        return -1;
    }
    // A silent modem does not fail the open: with the default deadlines, 0 is returned after about
    // 8 s (3 + 1 for "AT", 3 + 1 for the init string).
    if (FD->message != MODEM_RESULT_OK)
        read_ms(FD, modem_tunables.open_again_ms);
    return 0;
}

int modem_connect(connectorchild_t* cc, const char* number)
{
    IoData* FD = cc->FD;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    FD->message = MODEM_RESULT_NONE;
    if (number == nullptr || !dial_characters(number)) {
        CCLOG(cc, LOG_ERROR, "refused number to dial `%s'\n", number != nullptr ? number : "");
        FD->message = MODEM_RESULT_ERROR;
        return -1;
    }
    if (!modem_line_open(FD) && modem_open(cc) != 0)
        return -1;
    std::string command = "ATDT";
    command += number;
    if (modem_command(FD, command.c_str()) != 0)
        return -1;
    FD->message = MODEM_RESULT_OK;
    deadline_t overall;
    deadline_ms(modem_tunables.connect_ms, &overall);
    // One deadline covers the whole call. Results other than the four tested below, such as an
    // echo of the command, just lead to another read.
    for (;;) {
        if (read_watched(cc, &overall) != 0)
            break;
        CCLOG(cc, LOG_DEBUG, "message=%d\n", FD->message);
        int m = FD->message;
        if (m == MODEM_RESULT_CONNECT || m == MODEM_RESULT_NO_CARRIER || m == MODEM_RESULT_BUSY ||
            m == MODEM_RESULT_NO_ANSWER)
            break;
    }
    CCLOG(cc, LOG_DEBUG, "return %d\n", FD->message);
    return FD->message == MODEM_RESULT_CONNECT ? 0 : -1;
}

// Sends no command, so the modem must pick up by itself. The deadline runs from entry and is not
// restarted by RING.
int modem_answer(connectorchild_t* cc)
{
    IoData* FD = cc->FD;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    FD->message = MODEM_RESULT_NONE;
    deadline_t overall;
    deadline_ms(modem_tunables.answer_ms, &overall);
    // RING is turned back into "none" to keep the loop going, and unknown texts are "none"
    // already; any other result ends the wait, and only CONNECT succeeds.
    while (FD->message == MODEM_RESULT_NONE) {
        if (read_watched(cc, &overall) != 0)
            break;
        if (FD->message == MODEM_RESULT_RING)
            FD->message = MODEM_RESULT_NONE;
    }
    if (FD->message == MODEM_RESULT_CONNECT) {
        CCLOG(cc, LOG_DEBUG, "Got CONNECT\n");
        return 0;
    }
    CCLOG(cc, LOG_DEBUG, "Failed %d\n", FD->message);
    return -1;
}

int modem_disconnect(connectorchild_t* cc, int keepopen)
{
    IoData* FD = cc->FD;
    CCLOG(cc, LOG_DEBUG, "keepopen %d\n", keepopen);
    BUFF* fb = fd_fb_get_for_close(FD);
    if (fb == nullptr)
        return 0;
    int bits = 0;
    // Reading the modem control bits first shows whether the descriptor has them; without them DTR
    // is left alone and the rest of the hang-up still runs.
    if (ioctl(fb->fd, TIOCMGET, &bits) == 0)
        toggle_dtr(fb->fd);
    else
        CCLOG(cc, LOG_DEBUG, "cannot drop DTR on %s errno=%d\n", line_name(FD), errno);
    if (keepopen) {
        fd_fb_release(FD, fb);
        // The result is read only to take it off the line, so that the next command does not find
        // it; a time-out is ignored.
        read_ms(FD, modem_tunables.hangup_ms);
        return 0;
    }
    fd_fb_release(FD, fb);
    // The first release returns the reference taken above, this one the reference held since the
    // buffer's creation, which is what closes the line. The lock goes last, so nobody can take the
    // device while it is still open here.
    fd_fb_release(FD, fb);
    remove_lock(line_name(FD));
    return 0;
}
