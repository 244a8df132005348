#include "app/appearance.h"

#import <AppKit/AppKit.h>

namespace vantle {

void useDarkAppearance() { [NSApp setAppearance:[NSAppearance appearanceNamed:NSAppearanceNameDarkAqua]]; }

}  // namespace vantle
