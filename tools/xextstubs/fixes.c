/* An XFixes client library of its own: every function answers with values a test recognises
   and touches no display. */
typedef unsigned long XID;

int XFixesQueryExtension(void* dpy, int* eventBase, int* errorBase) {
  (void)dpy;
  *eventBase = 1001;
  *errorBase = 1002;
  return 1;
}
int XFixesQueryVersion(void* dpy, int* major, int* minor) {
  (void)dpy;
  *major = 42;
  *minor = 7;
  return 1;
}
void XFixesSelectSelectionInput(void* dpy, XID win, XID selection, unsigned long mask) {
  (void)dpy, (void)win, (void)selection, (void)mask;
}
void XFixesSelectCursorInput(void* dpy, XID win, unsigned long mask) {
  (void)dpy, (void)win, (void)mask;
}
void* XFixesGetCursorImage(void* dpy) {
  (void)dpy;
  return 0;
}
XID XFixesCreateRegion(void* dpy, void* rects, int n) {
  (void)dpy, (void)rects, (void)n;
  return 0;
}
void XFixesDestroyRegion(void* dpy, XID region) { (void)dpy, (void)region; }
#if WITH_REGION_FETCH
void* XFixesFetchRegionAndBounds(void* dpy, XID region, int* n, void* bounds) {
  (void)dpy, (void)region, (void)bounds;
  *n = 0;
  return 0;
}
#endif
