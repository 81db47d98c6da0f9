/* Buffered descriptors of sockets and serial lines.
 *
 * Every session talks to its peer through one IoData. It holds the
 * current BUFF, a buffered reader and writer with a 4096-byte read-ahead
 * buffer and an optional TLS session (base/ssl.h). Several threads use one
 * descriptor at once (a reader thread reads, the instance worker writes,
 * another thread may close it), so the buffer is reference-counted: each
 * user takes a reference (fd_fb_get) and gives it back (fd_fb_release);
 * the socket is closed and the buffer freed when the last one goes. The
 * abort mark (fd_abort) refuses new users while those inside a call
 * finish with their reference.
 *
 * Conventions of this module:
 * - Reads count against a deadline_t (base/mutex.h); a NULL deadline
 *   means: use what is buffered or readable now, never wait.
 * - Read results: a count of bytes, -1 time-out (the bytes that did
 *   arrive are returned as a count instead, nothing is lost), -2 closed,
 *   broken, aborted or no buffer.
 * - A write either transfers every byte, waiting for the socket to take
 *   them for at most io_tunables.write_timeout tenths of a second, or
 *   fails: a short write is never reported as success. After a failed
 *   write the stream is in an unknown state and the session must be
 *   closed.
 * - The read-ahead state (n, rinx, rbuf) belongs to the one reading
 *   thread; the descriptor's lock guards only fb, refcount and flags.
 * - Reading or writing puts the socket in non-blocking mode.
 * - The socket layer (base/tcp.h) and TLS (base/ssl.h) come with this
 *   header: together they are the I/O of every connector.
 */
#ifndef ZEK_BASE_IO_H
#define ZEK_BASE_IO_H

#include "base/mutex.h"
#include "base/ssl.h"
#include "base/tcp.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define FB_BUFSIZE 8192

/* IoData.flags */
#define IODATA_FLAG_ABORTED 0x01

typedef struct BUFF {
    int fd;                 /* -1 once closed */
    int n;                  /* valid bytes in rbuf; 0 or less after an empty read */
    int rinx;               /* next unread byte of rbuf */
    char rbuf[FB_BUFSIZE];
    SSL* ssl;               /* when set, every read and write goes through TLS */
    /* Bytes read elsewhere beyond what rbuf took (a whole request read
     * before the connection came here): they refill rbuf before the
     * socket is read. Owned; NULL when none. */
    char* spill;
    int spill_n;            /* valid bytes in spill */
    int spill_inx;          /* next unread byte of spill */
    /* 1 once fd is known to be non-blocking: nothing here makes a
     * descriptor blocking again, so each read and write need not ask.
     * Read and written atomically: the reader and writer share it. */
    int nonblocking;
} BUFF;

typedef struct IoData {
    BUFF* fb;               /* current buffer, NULL when none */
    int baud;
    int databits;           /* 7 or 8 */
    int parity;             /* 'E'/'e' even, 'O'/'o' odd, else none */
    int message;            /* last modem result code */
    char remote_id[64];
    char msgtxt[256];       /* last line read from the modem */
    char* line;             /* device path, owned */
    int refcount;           /* the descriptor's own reference plus one per user */
    int flags;              /* IODATA_FLAG_ABORTED */
    mutex_t* lock;          /* guards fb, refcount and flags */
} IoData;

/* The settings of this module that tests shorten. */
typedef struct io_tunables_t {
    int write_timeout; /* how long a write may wait for the socket to take
                          its bytes, tenths of a second (300) */
} io_tunables_t;
extern io_tunables_t io_tunables;

/* Descriptor and references. Closing a connection: take a reference with
 * fd_fb_get_for_close and release it twice (the taken one and the
 * descriptor's own); fd_fb_create starts the next connection. */
IoData* fd_create(void);
/* Frees the buffer (its socket is not closed), the device path, the lock
 * and the descriptor. NULL is ignored. */
void fd_free(IoData* FD);
void fd_fb_create(IoData* FD, int fd);
/* As fd_fb_create, for a connection of which len bytes (any number)
 * were already read elsewhere: they come first to the reading thread,
 * before anything the socket gives. */
void fd_fb_create_preread(IoData* FD, int fd, const char* bytes, int len);
/* NULL when aborted or without buffer; else one more reference. */
BUFF* fd_fb_get(IoData* FD);
/* As fd_fb_get, ignoring the abort mark. */
BUFF* fd_fb_get_for_close(IoData* FD);
/* Gives back one reference; the last one ends the TLS session, closes
 * the socket and frees the buffer. A buffer that is no longer the
 * descriptor's current one is left alone. NULL is ignored. */
void fd_fb_release(IoData* FD, BUFF* fb);
void fd_abort(IoData* FD);
/* Starts TLS on the descriptor's socket; 1 on success, 0 on failure or
 * without buffer. */
int fd_ssl_new(IoData* FD, sslinfo_t* sslinfo, int is_outgoing, const char* host, vbuf_t* ssl_version);
/* Takes over ssl, a session already established on the descriptor's
 * socket: 1, or 0 without buffer (ssl is then freed). */
int fd_ssl_adopt(IoData* FD, SSL* ssl);

/* Reading and writing through a descriptor (each takes its own
 * reference; -2 when none can be had). */
/* len < 0: the NUL-terminated text at ptr; NULL ptr: nothing. 0 when
 * every byte was written, else the negative write result. */
int fd_write(IoData* FD, const char* ptr, int len);
int fd_write_vbuf(IoData* FD, vbuf_t* vbuf);
/* As fd_write; *written is how many bytes went out, also when the write
 * failed, so that a caller that wrote several records at once knows
 * which of them reached the peer whole. */
int fd_write_counted(IoData* FD, const char* ptr, int len, int* written);
/* stopchar 0x00-0x7F: bytes up to the stop byte (consumed, not stored)
 * into vbuf (cleared first; NULL discards); with maxlen >= 0 fewer than
 * maxlen bytes may precede it, else -1 with the maxlen bytes read left in
 * vbuf. stopchar with bit 7 set and
 * maxlen >= 0: exactly maxlen bytes. Returns the bytes stored. */
int fd_read_until(IoData* FD, vbuf_t* vbuf, char stopchar, int maxlen, const deadline_t* deadline);
int fd_skip_until(IoData* FD, char stopchar, const deadline_t* deadline);
int fd_read_line(IoData* FD, char* buf, int maxlen, const deadline_t* deadline);
int fd_read_vbuf(IoData* FD, vbuf_t* vbuf, const deadline_t* deadline);
/* How many bytes the reading thread can read without the socket: its
 * read-ahead (with any spill) and what TLS holds decrypted; 0 without
 * buffer. */
int fd_input_buffered(IoData* FD);

/* Buffer level. */
BUFF* fb_create(int fd);
/* Frees the buffer and its TLS session without closing the socket. */
void fb_destroy(BUFF* fb);
void xbclose(BUFF* fb);
int fb_isvalid(const BUFF* fb);
/* Writes all size bytes; returns size, or -1 on failure or time-out. */
int xbwrite(BUFF* fb, const char* ptr, int size);
/* As xbwrite; *done is how many bytes went out, also on failure. */
int xbwrite_counted(BUFF* fb, const char* ptr, int size, int* done);
/* Reads exactly sz bytes; a negative sz reads -sz bytes without taking
 * anything beyond them from the socket. */
int xbreadt(BUFF* fb, char* ptr, int sz, const deadline_t* deadline);
/* A text line, CR dropped, ended by LF or NUL (consumed); at most
 * maxlength bytes are stored, buf has room for maxlength + 1. */
int nread_linet(BUFF* fb, char* buf, int maxlength, const deadline_t* deadline);
int nread_line(BUFF* fb, char* buf, int maxlength);
/* A line of any length into vbuf; its length, or the negative read
 * result (0 for a NULL vbuf). */
int vbuf_readline(vbuf_t* vbuf, BUFF* fb, const deadline_t* deadline);
/* A line up to LF (CR dropped) within 5 seconds, stored NUL-terminated
 * into buf of bufsize bytes (a longer line is cut, the rest consumed);
 * the bytes consumed, CR and LF included, or -1 when no LF came. */
int get_line(BUFF* fb, char* buf, int bufsize);
/* Sends a modem command and CR, one byte per write, with the escapes
 * \0NN (byte NN decimal), \d (pause 2 s), \p (pause 1 s), \c (nothing),
 * \n, \r. 0, or -1 when a write failed. */
int send_line(BUFF* fb, const char* message);

/* 1 ready, 0 time-out, -2 error, hang-up or invalid descriptor (errno
 * EBADF), or the negative poll result. */
int io_poll(int fd, int for_writing, int secs, int usecs);

/* Serial lines. */
/* The termios speed code of a supported rate, -1 for another. */
int get_speed(int baud);
/* Raw mode at FD's baud, databits and parity; modem lines ignored
 * (CLOCAL), no hardware flow control. 0, or -1 (settings unchanged). */
int set_termio(int fd, IoData* FD);
/* 0 no XON/XOFF, 1 on output, 2 on input, 3 both, 5 honour the modem
 * control lines, 6 ignore them; any other mode changes nothing. */
int set_flow(int fd, int mode);
/* Drops DTR for one second (hangs up a modem). */
void toggle_dtr(int fd);

/* The start-up pipe between the daemonising parent and the server. */
int nread(int fd, void* buf, int size);
int nwrite(int fd, const void* buf, int size);

ZEK_END_DECLS

#endif
