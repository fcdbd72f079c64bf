// The tracer check the encoder makes before any of a text is encoded: whether a tracer is
// attached to this process now.
#ifndef ENCODING_TRACER_H
#define ENCODING_TRACER_H

// Non-zero when a tracer is attached to this process at this call (a non-zero TracerPid in
// /proc/self/status); 0 when there is none or the status cannot be read. The status is read
// anew at every call, through a descriptor kept open from the first (close-on-exec; one a
// process: a forked child opens its own), so a tracer attached between two calls is seen.
int IsDebuggerPresent();

#endif
