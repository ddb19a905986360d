// Start-up and shutdown of the recording chain: encoder, capture, snapshot
// thread, the stream queue's mapping and the on-video text thread.
#pragma once

// Once, at start-up, before the record manager exists. Ends the process
// when the stream queue cannot be mapped. 1.
int OpenEncoder(void);
// Snapshot thread, text overlay, capture and encoder off. 1.
int CloseEncoder(void);

// Text-overlay stubs: the on-video text is drawn by the live screen through
// the capture drivers. Each returns 1.
int EncoderOsdOpen(int ch);  // waits 3 s
int OpenEncoderVideoOSD(void);
int EncoderOsdPrint(void);
int EncoderOsdPrintExt(int a, int b, int c, int d);
int EncoderOsdClose(void);
