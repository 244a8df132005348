// The platform side of the window's look that Qt's palette does not reach.
#pragma once

namespace vantle {

// macOS: the whole application in the dark appearance, so the title bar matches the
// dark content. Elsewhere nothing.
#ifdef __APPLE__
void useDarkAppearance();
#else
inline void useDarkAppearance() {}
#endif

}  // namespace vantle
