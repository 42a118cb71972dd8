#include "io/json.h"

#include <cmath>
#include <cstdlib>

#include "io/error.h"

namespace {

constexpr int json_max_depth = 16;

void comma(json_writer* w)
{
    if (w->need_comma)
        std::fputc(',', w->out);
}

void push(json_writer* w, int kind, char open)
{
    if (w->depth >= json_max_depth)
        fatal_error("json: stack overflow");
    comma(w);
    std::fputc(open, w->out);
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
    --w->depth;
    std::fputc(w->kind[w->depth] == 0 ? '}' : ']', w->out);
    w->need_comma = true;
}

void json_key(json_writer* w, const char* key)
{
    json_string(w, key);
    std::fputc(':', w->out);
    w->need_comma = false;
}

void json_string(json_writer* w, const char* text)
{
    comma(w);
    std::fputc('"', w->out);
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            std::fputc('\\', w->out);
        std::fputc(*p, w->out);
    }
    std::fputc('"', w->out);
    w->need_comma = true;
}

void json_int(json_writer* w, long long value)
{
    comma(w);
    std::fprintf(w->out, "%lld", value);
    w->need_comma = true;
}

void json_double(json_writer* w, double value)
{
    comma(w);
    if (std::isfinite(value))
        std::fprintf(w->out, "%.16lf", value);
    else
        std::fputs("null", w->out);
    w->need_comma = true;
}

void json_bool(json_writer* w, bool value)
{
    comma(w);
    std::fputs(value ? "true" : "false", w->out);
    w->need_comma = true;
}

void json_null(json_writer* w)
{
    comma(w);
    std::fputs("null", w->out);
    w->need_comma = true;
}

void json_finish(json_writer* w)
{
    if (!w)
        return;
    bool unclosed = w->depth > 1;
    json_end(w);
    if (unclosed)
        fatal_error("json: unclosed tag");
    std::fputc('\n', w->out);
    std::fflush(w->out);
    std::free(w);
}

memstream* memstream_new()
{
    auto* m = static_cast<memstream*>(checked_calloc(1, sizeof(memstream)));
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
    std::fclose(m->file);
    std::free(m->text);
    std::free(m);
}
