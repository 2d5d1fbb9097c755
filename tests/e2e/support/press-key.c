// Gives the top-level window of a title the keyboard's focus and presses one key in it through the X test
// extension, as a person at the keyboard would: a dialog of the desktop's own, which no WebDriver reaches.
//
//   press-key "<window title>" Return
#include <stdio.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

static int titled(Display* display, Window window, const char* title) {
  XTextProperty name;
  int same = 0;
  if (XGetWMName(display, window, &name) && name.value) {
    same = strcmp((const char*)name.value, title) == 0;
    XFree(name.value);
  }
  return same;
}

static Window find(Display* display, Window under, const char* title) {
  if (titled(display, under, title)) return under;
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = find(display, children[i], title);
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: press-key <window title> <key name>\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  const Window window = find(display, DefaultRootWindow(display), argv[1]);
  if (!window) {
    fprintf(stderr, "no window titled %s\n", argv[1]);
    return 1;
  }
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(argv[2]));
  if (!key) {
    fprintf(stderr, "no key %s\n", argv[2]);
    return 1;
  }
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
