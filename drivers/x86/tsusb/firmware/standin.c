/* Stand-in 8051 program for the stick's FX2 controller. It carries the descriptor block the
 * controller presents once this program runs (device, configuration with the answer, command
 * and transport-stream pipes, strings, end marker) and then waits in its idle loop; the
 * stick's firmware commands themselves are served by the device model. The driver patches the
 * product id, release and serial text of this block before it downloads the image.
 *
 * Built four times with sdcc, one image per product family:
 *   IMAGE_PRODUCT  idProduct in the block (the driver rewrites it)
 *   IMAGE_NUMBER   0-3, kept in the product string
 */
#ifndef IMAGE_PRODUCT
#define IMAGE_PRODUCT 0xDB00
#endif
#ifndef IMAGE_NUMBER
#define IMAGE_NUMBER 0
#endif
#define VENDOR 0x1B3F
#define LO(v) ((v) & 0xFF)
#define HI(v) (((v) >> 8) & 0xFF)

__code __at(0x1000) const unsigned char descriptors[] = {
    /* device: USB 2.0, vendor class, 64-byte control pipe, one configuration */
    18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, LO(VENDOR), HI(VENDOR), LO(IMAGE_PRODUCT), HI(IMAGE_PRODUCT),
    0x00, 0x01, 1, 2, 3, 1,
    /* configuration: one interface, bus powered, 500 mA */
    9, 2, 39, 0, 1, 1, 0, 0x80, 250,
    9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0,
    7, 5, 0x81, 2, 0x00, 0x02, 0, /* answers */
    7, 5, 0x01, 2, 0x00, 0x02, 0, /* commands */
    7, 5, 0x82, 2, 0x00, 0x02, 0, /* transport stream */
    /* one alignment byte: the serial text must sit on an even address, where the driver's
     * patcher looks for it */
    0,
    /* strings: languages (US English), maker, product, serial */
    4, 3, 0x09, 0x04,
    18, 3, 'P', 0, 'e', 0, 'l', 0, 'l', 0, 'w', 0, 'i', 0, 'c', 0, 'k', 0,
    16, 3, 'T', 0, 'S', 0, ' ', 0, 'U', 0, 'S', 0, 'B', 0, '0' + IMAGE_NUMBER, 0,
    18, 3, '0', 0, 'b', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0,
    /* end of the block */
    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

volatile unsigned char __data seen;

void main(void) {
  /* Reading the block keeps the linker from dropping it. */
  seen = descriptors[0];
  for (;;) {
  }
}
