// Streaming JSON writer and memory stream.
//
// The writer writes compact JSON straight to a C stream while it is called:
// the caller opens containers, writes keys and values in order and closes
// them. Each step record of the trajectory gets its own writer on a memory
// stream, so that methods and jobs can add keys while they compute and the
// record is written out in one piece (one line) when the step is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct json_writer {
    FILE* out;               // stream written to (not owned)
    int32_t kind[16];        // kind of each open container: 0 object, 1 array
    int32_t depth;           // number of open containers (0 to 16)
    bool need_comma;         // the next key or value needs a leading comma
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
// writer (not the stream). Does nothing for null.
void json_finish(json_writer* w);

struct memstream {
    FILE* file;      // open_memstream over text and size
    size_t size;     // length of the text so far
    char* text;      // text buffer, kept by the C library
};

memstream* memstream_new();
FILE* memstream_file(memstream* m);
// Flushes the stream and returns its text (empty before any write).
const char* memstream_text(memstream* m);
// Closes the stream and releases the text and the record; null does nothing.
void memstream_free(memstream* m);
