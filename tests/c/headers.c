/* Every public header compiled as strict C11, and a few of the documented
 * functions called through their C linkage: what a plug-in or a driver
 * written in C does. The program fails (exit 1) on any wrong result. */
#include <stdio.h>
#include <string.h>

#include "zek_headers.h"

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

static void check_vbuf(void)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "abc");
    vbuf_append2(&b, "de\0f", 4);
    check(vbuf_length(&b) == 7 && memcmp(vbuf_tostring(&b), "abcde\0f", 7) == 0, "vbuf appenders");
    vbuf_init(&b);
    check(vbuf_length(&b) == 0, "vbuf_init empties");
    vbuf_freeptr(&b);
}

static void check_options(void)
{
    xlp_option_t* option = xlp_option_create_int(XLP_KEY_DLR, 1);
    check(xlp_option_getint(option, 0) == 1 && strcmp(xlp_option_get(option), "1") == 0, "int option");
    xlp_option_free(option);

    xlp_oh_t oh;
    xlp_oh_init(&oh, 0);
    xlp_option_add2(&oh, QE_KEY_MESSAGE, "hi", 2);
    check(strcmp(xlp_oh_get(&oh, XLP_KEY_MESSAGE), "hi") == 0, "option set");
    xlp_oh_destroy(&oh);

    check(QE_KEY_MESSAGE == 16 && XLP_KEY_ORIGINAL_UDH == 210 && XLP_KEY_ORIGINAL_DLR == 228, "key numbers");
    check(strcmp(xlp_getstatusstr(XLP_STATUS_DELIVERED), "DELIVERED") == 0, "status names");
}

static void check_lock(void)
{
    mutex_t* lock = mutex_create2();
    check(lock != NULL, "mutex_create2");
    mutex_lock(lock);
    mutex_unlock(lock);
    mutex_destroy(lock);
}

int main(void)
{
    check_vbuf();
    check_options();
    check_lock();
    return failures ? 1 : 0;
}
