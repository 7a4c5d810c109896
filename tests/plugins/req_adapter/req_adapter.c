/* A requester adapter for tests: every requester takes its answer from the first line of the file named
 * by QMT_REQ_ANSWERS (the line is then removed) and writes what it was given, its tags included, as one
 * line to the file named by QMT_REQ_LOG; FreeRequest writes a line too.
 *
 * Answer lines:  "number N"  the chosen button, row or colour;  "text T"  a path, text or font text (a
 * multiselect file answer has its paths separated by "|");  "font FLAGS T"  a font text with flags;
 * "cancel"  no answer;  "error N"  fail with N.  A missing line reads as "cancel". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

QM_EXPORT int InitPlugin(qmPluginInfo *info, const qmPluginAPI *api, const char *path) {
    (void)api;
    (void)path;
    info->capabilities = PLUGINCAPS_REQUESTERADAPTER;
    info->version = 1;
    info->revision = 0;
    info->name = "req_adapter";
    info->modulename = "req_adapter";
    info->author = "Quillmere tests";
    info->description = "Answers requesters from a file";
    info->copyright = "none";
    return 1;
}

QM_EXPORT void ClosePlugin(void) {
}

static char answer[8192];

/* The first line of the answers file into `answer` (empty when none); the rest is written back. */
static void next_answer(void) {
    answer[0] = 0;
    const char *name = getenv("QMT_REQ_ANSWERS");
    FILE *f = name ? fopen(name, "rb") : NULL;
    if (!f) return;
    static char rest[65536];
    size_t n = fread(rest, 1, sizeof rest - 1, f);
    fclose(f);
    rest[n] = 0;
    char *nl = strchr(rest, '\n');
    size_t len = nl ? (size_t)(nl - rest) : n;
    if (len >= sizeof answer) len = sizeof answer - 1;
    memcpy(answer, rest, len);
    answer[len] = 0;
    f = fopen(name, "wb");
    if (f) {
        if (nl) fputs(nl + 1, f);
        fclose(f);
    }
}

static FILE *open_log(void) {
    const char *name = getenv("QMT_REQ_LOG");
    return name ? fopen(name, "ab") : NULL;
}

/* Tags as "k:v" separated by commas; the tags in string_tags (a list ended by 0) are texts. */
static void log_tags(FILE *f, const qmTagItem *tags, const int *string_tags) {
    fputs(" tags=", f);
    for (const qmTagItem *t = tags; t && t->tag; t++) {
        if (t != tags) fputc(',', f);
        int is_string = 0;
        for (const int *s = string_tags; *s; s++)
            if (*s == t->tag) is_string = 1;
        if (t->tag == 5) {
            /* the filter list: {next, pattern, description, flags} nodes */
            struct node {
                struct node *next;
                const char *pattern, *description;
                int flags;
            };
            fputs("5:[", f);
            for (const struct node *n = (const struct node *)t->value; n; n = n->next)
                fprintf(f, "%s/%s/%d%s", n->pattern, n->description, n->flags, n->next ? ";" : "");
            fputc(']', f);
        } else if (is_string) {
            fprintf(f, "%d:%s", t->tag, (const char *)t->value);
        } else {
            fprintf(f, "%d:%ld", t->tag, (long)t->value);
        }
    }
    fputc('\n', f);
}

/* 0 with *number, 1 with a text (*text), 2 cancelled, or the error code. */
static int read_answer(long *number, char **text, unsigned *flags) {
    next_answer();
    if (strncmp(answer, "number ", 7) == 0) {
        *number = strtol(answer + 7, NULL, 0);
        return 0;
    }
    if (strncmp(answer, "text ", 5) == 0) {
        *text = strdup(answer + 5);
        return 1;
    }
    if (strncmp(answer, "font ", 5) == 0) {
        char *end;
        *flags = (unsigned)strtoul(answer + 5, &end, 0);
        *text = strdup(*end == ' ' ? end + 1 : end);
        return 1;
    }
    if (strncmp(answer, "error ", 6) == 0) return atoi(answer + 6);
    return 2;
}

static const int no_strings[] = {0};
static const int tag2_string[] = {2, 0};

QM_EXPORT int SystemRequest(void *data, const char *title, const char *text, unsigned flags, int *chosen,
                            const qmTagItem *tags) {
    (void)data;
    FILE *f = open_log();
    if (f) {
        fprintf(f, "SystemRequest title=%s text=%s flags=%u", title, text, flags);
        log_tags(f, tags, tag2_string);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    free(t);
    if (r == 0) *chosen = (int)n;
    return r > 2 ? r : 0;
}

/* A text answer for file requesters: in multiselect mode the "|"-separated paths become NUL-separated
 * ones ended by an empty one. */
QM_EXPORT int FileRequest(void *data, const char *title, int mode, char **result, const qmTagItem *tags) {
    (void)data;
    static const int strings[] = {2, 3, 4, 0};
    FILE *f = open_log();
    if (f) {
        fprintf(f, "FileRequest title=%s mode=%d", title, mode);
        log_tags(f, tags, strings);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    if (r != 1) return r > 2 ? r : 0;
    if (mode == 1) {
        const size_t len = strlen(t);
        char *list = calloc(len + 2, 1);
        memcpy(list, t, len);
        for (size_t i = 0; i < len; i++)
            if (list[i] == '|') list[i] = 0;
        free(t);
        t = list;
    }
    *result = t;
    return 0;
}

static int text_request(const char *what, const char *title, const char *extra, char **result,
                        const qmTagItem *tags, const int *strings) {
    FILE *f = open_log();
    if (f) {
        fprintf(f, "%s title=%s%s", what, title, extra);
        log_tags(f, tags, strings);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    if (r == 1) *result = t;
    return r > 2 ? r : 0;
}

QM_EXPORT int PathRequest(void *data, const char *title, int save, char **result, const qmTagItem *tags) {
    (void)data;
    char extra[32];
    snprintf(extra, sizeof extra, " save=%d", save);
    return text_request("PathRequest", title, extra, result, tags, tag2_string);
}

QM_EXPORT int StringRequest(void *data, const char *title, const char *text, unsigned type, char **result,
                            const qmTagItem *tags) {
    (void)data;
    char extra[4200];
    snprintf(extra, sizeof extra, " text=%s type=%u", text, type);
    return text_request("StringRequest", title, extra, result, tags, tag2_string);
}

QM_EXPORT int ListRequest(void *data, const char *title, const char *text, const char *entries, int reserved,
                          int *chosen, const qmTagItem *tags) {
    (void)data;
    (void)reserved;
    FILE *f = open_log();
    if (f) {
        fprintf(f, "ListRequest title=%s text=%s entries=", title, text);
        for (const char *e = entries; *e; e += strlen(e) + 1)
            fprintf(f, "%s%s", e == entries ? "" : "|", e);
        log_tags(f, tags, no_strings);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    free(t);
    if (r == 0) *chosen = (int)n;
    return r > 2 ? r : 0;
}

QM_EXPORT int FontRequest(void *data, const char *title, int reserved, char **result, unsigned *flags,
                          const qmTagItem *tags) {
    (void)data;
    (void)reserved;
    FILE *f = open_log();
    if (f) {
        fprintf(f, "FontRequest title=%s", title);
        log_tags(f, tags, tag2_string);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    if (r == 1) {
        *result = t;
        *flags = fl;
    }
    return r > 2 ? r : 0;
}

QM_EXPORT int ColorRequest(void *data, const char *title, int reserved, int *colour, const qmTagItem *tags) {
    (void)data;
    (void)reserved;
    FILE *f = open_log();
    if (f) {
        fprintf(f, "ColorRequest title=%s", title);
        log_tags(f, tags, no_strings);
        fclose(f);
    }
    long n = 0;
    char *t = NULL;
    unsigned fl = 0;
    const int r = read_answer(&n, &t, &fl);
    free(t);
    if (r == 0) *colour = (int)n;
    return r > 2 ? r : 0;
}

QM_EXPORT void FreeRequest(int kind, void *result) {
    FILE *f = open_log();
    if (f) {
        fprintf(f, "FreeRequest kind=%d\n", kind);
        fclose(f);
    }
    free(result);
}
