/*
 * Keeps a stack of open containers and one comma flag in the writer, and from these works out the
 * punctuation between keys and values. Output goes through put_char, put_text and put_format,
 * which share the failure flag and the byte count. json_new opens the root object; json_finish
 * closes it and frees the writer, which must not be used afterwards. The memstream functions wrap
 * a growing memory stream on which such a record can be built and then read back.
 */
#include "io/json.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "io/error.h"

namespace {

// Must not exceed the size of kind in json_writer, or push would store past its end. The root
// takes one level, which leaves 15 for nested containers.
constexpr int json_max_depth = 16;

// The writes to the stream: each is checked, and none is made after one
// has failed, so that a record that cannot be built costs no further
// attempts to grow its stream.
void put_char(json_writer* w, char c)
{
    if (w->failed)
        return;
    if (std::fputc(c, w->out) == EOF)
        w->failed = true;
    else
        ++w->length;
}

void put_text(json_writer* w, const char* text)
{
    if (w->failed)
        return;
    if (std::fputs(text, w->out) == EOF)
        w->failed = true;
    else
        w->length += std::strlen(text);
}

__attribute__((format(printf, 2, 3))) void put_format(json_writer* w, const char* format, ...)
{
    if (w->failed)
        return;
    va_list args;
    va_start(args, format);
    const int written = std::vfprintf(w->out, format, args);
    va_end(args);
    // The cast is valid only behind this test, as a negative result would become a huge length.
    if (written < 0)
        w->failed = true;
    else
        w->length += static_cast<size_t>(written);
}

void comma(json_writer* w)
{
    if (w->need_comma)
        put_char(w, ',');
}

void push(json_writer* w, int kind, char open)
{
    if (w->depth >= json_max_depth)
        fatal_error("json: stack overflow");
    // The comma belongs to the enclosing container, so it goes before the bracket; the flag is
    // then cleared for the new container's first entry.
    comma(w);
    put_char(w, open);
    w->kind[w->depth++] = kind;
    w->need_comma = false;
}

}  // namespace

json_writer* json_new(FILE* out)
{
    auto* w = static_cast<json_writer*>(checked_calloc(1, sizeof(json_writer)));
    w->out = out;
    json_begin_object(w);
    return w;
}

void json_begin_object(json_writer* w) { push(w, 0, '{'); }

void json_begin_array(json_writer* w) { push(w, 1, '['); }

void json_end(json_writer* w)
{
    if (w->depth <= 0)
        fatal_error("json: stack is empty");
    // Lowered first, so that kind[depth] is the container being closed. That container is itself
    // an entry of the one around it, hence the comma flag afterwards.
    --w->depth;
    put_char(w, w->kind[w->depth] == 0 ? '}' : ']');
    w->need_comma = true;
}

void json_key(json_writer* w, const char* key)
{
    // json_string also writes the comma before the key. It leaves need_comma set, which is cleared
    // after the colon: a second pair gives "a":1,"b":2.
    json_string(w, key);
    put_char(w, ':');
    w->need_comma = false;
}

void json_string(json_writer* w, const char* text)
{
    comma(w);
    put_char(w, '"');
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            put_char(w, '\\');
        put_char(w, *p);
    }
    put_char(w, '"');
    w->need_comma = true;
}

void json_int(json_writer* w, long long value)
{
    comma(w);
    put_format(w, "%lld", value);
    w->need_comma = true;
}

void json_double(json_writer* w, double value)
{
    comma(w);
    if (std::isfinite(value))
        put_format(w, "%.16lf", value);
    else
        put_text(w, "null");
    w->need_comma = true;
}

void json_bool(json_writer* w, bool value)
{
    comma(w);
    put_text(w, value ? "true" : "false");
    w->need_comma = true;
}

void json_null(json_writer* w)
{
    comma(w);
    put_text(w, "null");
    w->need_comma = true;
}

bool json_finish(json_writer* w, size_t* length)
{
    if (length)
        *length = 0;
    if (!w)
        return true;
    // Taken before json_end lowers the depth; 1 means that only the root is open.
    bool unclosed = w->depth > 1;
    json_end(w);
    if (unclosed)
        fatal_error("json: unclosed tag");
    put_char(w, '\n');
    const bool written = !w->failed && std::fflush(w->out) == 0 && !std::ferror(w->out);
    if (length)
        *length = w->length;
    std::free(w);
    return written;
}

memstream* memstream_new()
{
    auto* m = static_cast<memstream*>(checked_calloc(1, sizeof(memstream)));
    // The C library keeps the addresses of text and size and updates both at a flush or close, so
    // the record must stay where it is while the stream is open.
    m->file = open_memstream(&m->text, &m->size);
    if (!m->file)
        allocation_failed("malloc");
    return m;
}

FILE* memstream_file(memstream* m) { return m->file; }

const char* memstream_text(memstream* m)
{
    std::fflush(m->file);
    return m->text;
}

void memstream_free(memstream* m)
{
    if (!m)
        return;
    // The stream is closed first because closing may still write to the text buffer or move it.
    std::fclose(m->file);
    std::free(m->text);
    std::free(m);
}
