// Settings LeakSanitizer reads at start-up; linked into the agent, the tools and the tests only in
// the sanitized build (CMakeLists.txt).
// OpenSSL keeps a per-thread error state (904 bytes) that it frees when its thread ends. A thread
// of the gRPC library that used TLS and still runs when the process exits leaves that state
// behind, now and then. libcrypto has no frame pointers, so the report ends at CRYPTO_zalloc and
// only the library can be named. LSAN_OPTIONS=suppressions=FILE in the environment adds to these.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
