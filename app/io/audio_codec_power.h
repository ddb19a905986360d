// The audio codec's power-off, before the board's power is cut or the board
// reset (shutdown, and the end of a firmware update).
#pragma once

// Writes the codec's ten power-off registers on logical I2C bus 0, each
// with the bounded retry (a register that keeps failing is reported and
// skipped, and all are paused out while the rear-camera link holds bus 0),
// then waits 20 ms for the codec to settle.
void _XApp_AudioCodec_PowerOffSequence(void);
