// Internals of the screen's parts, for their tests: where accessibility events go. On a
// platform without an accessibility bridge (offscreen) Qt drops every event, so tests
// listen here instead.
#pragma once

class QAccessibleEvent;

namespace vantle::detail {

using AccessibilityNotifier = void (*)(QAccessibleEvent* event);
// Replaces the notifier (QAccessible::updateAccessibility by default); gives the old one.
AccessibilityNotifier setAccessibilityNotifier(AccessibilityNotifier notifier);

}  // namespace vantle::detail
