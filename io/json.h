// Streaming JSON writer and memory stream.
//
// The writer writes compact JSON straight to a C stream while it is called:
// the caller opens containers, writes keys and values in order and closes
// them. Each step record of the trajectory gets its own writer on a memory
// stream, so that methods and jobs can add keys while they compute and the
// record is written out in one piece (one line) when the step is reported.
//
// Every write to the stream is checked. A memory stream that cannot grow
// returns EOF from fputc and fputs, and printf fails when it cannot get its
// own memory, neither of which always sets the stream's error flag; the
// text on the stream is then cut short. The writer keeps the first failure,
// writes nothing after it and reports it when the record is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct json_writer {
    FILE* out;               // stream written to (not owned)
    int32_t kind[16];        // kind of each open container: 0 object, 1 array
    int32_t depth;           // number of open containers (0 to 16)
    bool need_comma;         // the next key or value needs a leading comma
    bool failed;             // a write to the stream failed: its text is incomplete
    size_t length;           // bytes written to the stream so far
};

// A zero-filled writer on the stream, with its root object already open.
json_writer* json_new(FILE* out);
void json_begin_object(json_writer* w);
void json_begin_array(json_writer* w);
void json_end(json_writer* w);
void json_key(json_writer* w, const char* key);
void json_string(json_writer* w, const char* text);
void json_int(json_writer* w, long long value);
// Non-finite values are written as null, others as "%.16lf".
void json_double(json_writer* w, double value);
void json_bool(json_writer* w, bool value);
void json_null(json_writer* w);
// Closes the root, writes a newline, flushes the stream and releases the
// writer (not the stream). Returns whether the whole record reached the
// stream: no write failed, the flush succeeded and the stream's error flag
// is clear. *length, when given, gets the bytes written since json_new.
// Null does nothing and returns true, with a length of 0.
bool json_finish(json_writer* w, size_t* length = nullptr);

struct memstream {
    FILE* file;      // open_memstream over text and size
    size_t size;     // length of the text so far
    char* text;      // text buffer, kept by the C library
};

memstream* memstream_new();
FILE* memstream_file(memstream* m);
// Flushes the stream and returns its text (empty before any write). The
// size is then the text's length as the C library counts it: where it finds
// no memory to end the text, one byte less than was written, and the text
// is not terminated.
const char* memstream_text(memstream* m);
// Closes the stream and releases the text and the record; null does nothing.
void memstream_free(memstream* m);
