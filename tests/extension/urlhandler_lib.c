/* A URL-handler library for the tests: two handler functions that only
 * answer their own name. */
const char* handle_a(void) { return "a"; }
const char* handle_b(void) { return "b"; }
