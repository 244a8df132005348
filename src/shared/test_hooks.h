// Pause points for the interruption tests, which kill the installer at a known step.
// Only test builds (VANTLE_TEST_HOOKS) have them; in a shipping build they are empty.
#pragma once

namespace vantle {

#ifdef VANTLE_TEST_HOOKS
// When VANTLE_PAUSE_AT names this point: logs "pause point <name>" and blocks for good.
// With "<name>@loop" it keeps the event loop running for two seconds instead, so a
// window close can arrive at that point.
void pausePoint(const char* name);
// Whether VANTLE_TEST_WITHOUT names this platform feature (comma-separated), so a test
// can take the road a file system without it takes.
bool featureWithheld(const char* name);
#else
inline void pausePoint(const char*) {}
inline bool featureWithheld(const char*) { return false; }
#endif

}  // namespace vantle
