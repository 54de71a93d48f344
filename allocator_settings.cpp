// Settings jemalloc reads at start-up; linked into the agent only with jemalloc (CMakeLists.txt).
// Freed pages go back to the system after a second instead of ten: the agent allocates in bursts
// (every device reporting at once after a fault heals, every device registered again after a
// gateway restart), and its RSS should show what it holds, not its latest burst. MALLOC_CONF in
// the environment still overrides these.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
