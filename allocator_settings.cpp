// Settings jemalloc reads at start-up; linked into the agent only with jemalloc (CMakeLists.txt).
// The agent allocates in bursts: every device reporting at once after a fault heals, every device
// registered again after a gateway restart. Its RSS should show what it holds, not its latest
// burst, so freed pages go back to the system after a tenth of a second. One background thread
// returns them, in batches: the polling and reporting threads that free them never stop for it.
// MALLOC_CONF in the environment still overrides these.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:100,muzzy_decay_ms:0";
}
