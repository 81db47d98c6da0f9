/* The start-up and shut-down that zeksend and zekstat share: the
 * installation directory, the client settings file "client.cfg", the
 * tool's own command line, one TCP connection to the server (or to a
 * message centre) wrapped in a connector instance of the chosen protocol,
 * the log-on, and at the end the log-off and the release of everything.
 *
 * Conventions of this module:
 * - The tools reach the server only over this connection; "client.cfg"
 *   is read only here, never by the server.
 * - The settings below are process-wide; the tool's get_options (which
 *   the tool installs) writes them too, so a command-line value
 *   overrides the file's.
 * - The instance is in thread state ZEKTHREADSTATE_NULL: the drivers
 *   write each request at once, and a reply is read only when the tool
 *   asks for one. The process is single-threaded.
 * - Messages go to standard output unless `quiet` is set; log lines go to
 *   the tool's own log (log_set_program), never to the server's files.
 * - The command line is read before "client.cfg": help and wrong
 *   arguments need no file, and a setting the command line gives is not
 *   taken from the file. The file's PORT serves every protocol unless
 *   the file names the chosen protocol's own port (SMPP_PORT, UCP_PORT,
 *   CIMD2_PORT).
 * - Where the protocol has a log-on, the start-up logs on: XLP LOGON,
 *   SMPP bind_transceiver, UCP operation 60.
 */
#ifndef ZEK_TOOLS_COMMON_CLIENT_H
#define ZEK_TOOLS_COMMON_CLIENT_H

#include "base/io.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* Start-up results (the tools end with the code without its sign). */
#define CLIENT_ERR_CREDENTIALS (-1)
#define CLIENT_ERR_HOST (-2)
#define CLIENT_ERR_CONNECT (-3)
#define CLIENT_ERR_ARGUMENTS (-4)
#define CLIENT_ERR_LOGON (-5)

/* How long a connection attempt may take, seconds. */
#define CLIENT_CONNECT_TIMEOUT 30
/* How long the SMPP bind and unbind answers, and the UCP log-on answer,
 * may take, tenths of a second. */
#define CLIENT_SMPP_TIMEOUT 50

extern char* client_host;
extern vbuf_t client_port;
extern char* client_username;
extern char* client_password;
extern int client_protocol; /* protocol_t; 0 until chosen */
extern int quiet;           /* 1: this module prints nothing */
extern connectorchild_t* client_cc;
extern connectorthread_t* client_ct; /* SMPP only */

/* Replaces *setting with a copy of value (NULL: none). */
void client_setting_set(char** setting, const char* value);

/* The options every tool shares (--host, --port, --username, --password,
 * each also with one dash) at argv[*i]: 1 when taken (*i then indexes
 * its value), 0 when the option is another. */
int client_option(int argc, char** argv, int* i);

/* Fills the hook slots whose empty answer does not suit a tool: the SMSC
 * time stamp of a message is the time it was asked for (a tool keeps no
 * store of them). client_init calls it first. */
void client_install(void);

/* Runs the start-up: the index of the first positional argument, or one
 * of the CLIENT_ERR_ codes. isadmin (may be NULL) gets bit 0 of the XLP
 * log-on reply's ISADMIN. */
int client_init(int argc, char** argv, int* isadmin);
/* Reads "client.cfg" of zekdir into the settings the command line left
 * unset: 0, or -1 (after printing which file and why, unless quiet) when
 * it cannot be opened. */
int client_config_read(void);
/* Logs off and frees; fb is the connection buffer the caller took (NULL
 * when start-up failed). 0. */
int client_exit(BUFF* fb);

/* A tool's own command-line parser (its get_options): writes the settings
 * above; the index of the first positional argument, or -1 for wrong
 * arguments (after printing why). It may end the process itself. */
typedef int (*client_options_t)(int argc, char** argv);

/* Makes get_options the parser that client_init runs first. Each tool
 * installs its own before client_init, since this module sits below the
 * tools and names none of them. */
void client_options_install(client_options_t get_options);

ZEK_END_DECLS

#ifdef __cplusplus
#include <cstdio>
#include <string>
/* The next line of f without its LF (a CR stays); false at the end. */
bool client_read_line(FILE* f, std::string* line);
#endif

#endif
