// A codec library that exports the create function of the MPEG-2 DXVA codec but not the close
// function: the loader must refuse it and free it again.
extern "C" __attribute__((visibility("default"))) void* CreateIMpeg2Dxva() {
  static int object;
  return &object;
}
