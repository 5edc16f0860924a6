#pragma once
// The JSON library under the names the system calls it by: jansson's json_
// functions carry the prefix jansson_ here. This is the only file that names
// jansson's own functions for the rest of the code.
//
// jansson's header and json-parser's header (<json-parser/json.h>) cannot
// share a translation unit: json-parser's enumerators json_object,
// json_array, json_string, json_integer, json_null ... are jansson's function
// names. A source that includes this header never includes json-parser's.
//
// Values, texts and iterators keep jansson's types (json_t, json_error_t,
// json_int_t) and flags (JSON_INDENT(n), JSON_COMPACT, JSON_REAL_PRECISION(n)).
// Call jansson_InitializeGlobal before the first value is made: it installs
// WAllocator as the library's allocator, so a text from jansson_dumps is
// freed with WAllocator_Free.
#include <jansson.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Installs WAllocator_Alloc/WAllocator_Free as the library's allocation
// functions and seeds its hash tables (current time mixed with random bytes,
// so hash flooding from outside JSON cannot be planned). Must run before any
// value exists: a value made with one allocator and freed with another
// corrupts the heap. 0 done, 1 already done.
int jansson_InitializeGlobal(void);

// ---- kinds ---------------------------------------------------------------
inline json_type jansson_typeof(const json_t* v) { return json_typeof(v); }
inline bool jansson_is_object(const json_t* v) { return json_is_object(v); }
inline bool jansson_is_array(const json_t* v) { return json_is_array(v); }
inline bool jansson_is_string(const json_t* v) { return json_is_string(v); }
inline bool jansson_is_integer(const json_t* v) { return json_is_integer(v); }
inline bool jansson_is_real(const json_t* v) { return json_is_real(v); }
inline bool jansson_is_number(const json_t* v) { return json_is_number(v); }
inline bool jansson_is_true(const json_t* v) { return json_is_true(v); }
inline bool jansson_is_false(const json_t* v) { return json_is_false(v); }
inline bool jansson_is_boolean(const json_t* v) { return json_is_boolean(v); }
inline bool jansson_is_null(const json_t* v) { return json_is_null(v); }
inline bool jansson_boolean_value(const json_t* v) { return json_is_true(v); }

// ---- construction and reference counts -----------------------------------
inline json_t* jansson_object(void) { return json_object(); }
inline json_t* jansson_array(void) { return json_array(); }
inline json_t* jansson_string(const char* text) { return json_string(text); }
inline json_t* jansson_stringn(const char* text, size_t len) { return json_stringn(text, len); }
inline json_t* jansson_string_nocheck(const char* text) { return json_string_nocheck(text); }
inline json_t* jansson_stringn_nocheck(const char* text, size_t len) { return json_stringn_nocheck(text, len); }
inline json_t* jansson_integer(json_int_t value) { return json_integer(value); }
inline json_t* jansson_real(double value) { return json_real(value); }
inline json_t* jansson_true(void) { return json_true(); }
inline json_t* jansson_false(void) { return json_false(); }
inline json_t* jansson_boolean(bool value) { return json_boolean(value); }
inline json_t* jansson_null(void) { return json_null(); }
inline json_t* jansson_incref(json_t* v) { return json_incref(v); }
inline void jansson_decref(json_t* v) { json_decref(v); }
inline void jansson_decrefp(json_t** v) { json_decrefp(v); }
inline json_t* jansson_copy(json_t* v) { return json_copy(v); }
inline json_t* jansson_deep_copy(const json_t* v) { return json_deep_copy(v); }
inline int jansson_equal(const json_t* a, const json_t* b) { return json_equal(a, b); }

// ---- objects ---------------------------------------------------------------
inline void jansson_object_seed(size_t seed) { json_object_seed(seed); }
inline size_t jansson_object_size(const json_t* o) { return json_object_size(o); }
inline json_t* jansson_object_get(const json_t* o, const char* key) { return json_object_get(o, key); }
inline json_t* jansson_object_getn(const json_t* o, const char* key, size_t len) { return json_object_getn(o, key, len); }
inline int jansson_object_set(json_t* o, const char* key, json_t* v) { return json_object_set(o, key, v); }
inline int jansson_object_set_new(json_t* o, const char* key, json_t* v) { return json_object_set_new(o, key, v); }
inline int jansson_object_setn(json_t* o, const char* key, size_t len, json_t* v) { return json_object_setn(o, key, len, v); }
inline int jansson_object_setn_new(json_t* o, const char* key, size_t len, json_t* v) { return json_object_setn_new(o, key, len, v); }
inline int jansson_object_set_nocheck(json_t* o, const char* key, json_t* v) { return json_object_set_nocheck(o, key, v); }
inline int jansson_object_set_new_nocheck(json_t* o, const char* key, json_t* v) { return json_object_set_new_nocheck(o, key, v); }
inline int jansson_object_del(json_t* o, const char* key) { return json_object_del(o, key); }
inline int jansson_object_deln(json_t* o, const char* key, size_t len) { return json_object_deln(o, key, len); }
inline int jansson_object_clear(json_t* o) { return json_object_clear(o); }
inline int jansson_object_update(json_t* o, json_t* other) { return json_object_update(o, other); }
inline int jansson_object_update_new(json_t* o, json_t* other) { return json_object_update_new(o, other); }
inline int jansson_object_update_existing(json_t* o, json_t* other) { return json_object_update_existing(o, other); }
inline int jansson_object_update_missing(json_t* o, json_t* other) { return json_object_update_missing(o, other); }
inline int jansson_object_update_recursive(json_t* o, json_t* other) { return json_object_update_recursive(o, other); }
inline void* jansson_object_iter(json_t* o) { return json_object_iter(o); }
inline void* jansson_object_iter_at(json_t* o, const char* key) { return json_object_iter_at(o, key); }
inline void* jansson_object_key_to_iter(const char* key) { return json_object_key_to_iter(key); }
inline void* jansson_object_iter_next(json_t* o, void* iter) { return json_object_iter_next(o, iter); }
inline const char* jansson_object_iter_key(void* iter) { return json_object_iter_key(iter); }
inline size_t jansson_object_iter_key_len(void* iter) { return json_object_iter_key_len(iter); }
inline json_t* jansson_object_iter_value(void* iter) { return json_object_iter_value(iter); }
inline int jansson_object_iter_set(json_t* o, void* iter, json_t* v) { return json_object_iter_set(o, iter, v); }
inline int jansson_object_iter_set_new(json_t* o, void* iter, json_t* v) { return json_object_iter_set_new(o, iter, v); }

// Loops over members in insertion order; the _safe form allows deleting the
// current member (n is a void* scratch iterator).
#define jansson_object_foreach(object, key, value) json_object_foreach(object, key, value)
#define jansson_object_foreach_safe(object, n, key, value) json_object_foreach_safe(object, n, key, value)
#define jansson_array_foreach(array, index, value) json_array_foreach(array, index, value)

// ---- arrays ----------------------------------------------------------------
inline size_t jansson_array_size(const json_t* a) { return json_array_size(a); }
inline json_t* jansson_array_get(const json_t* a, size_t i) { return json_array_get(a, i); }
inline int jansson_array_set(json_t* a, size_t i, json_t* v) { return json_array_set(a, i, v); }
inline int jansson_array_set_new(json_t* a, size_t i, json_t* v) { return json_array_set_new(a, i, v); }
inline int jansson_array_append(json_t* a, json_t* v) { return json_array_append(a, v); }
inline int jansson_array_append_new(json_t* a, json_t* v) { return json_array_append_new(a, v); }
inline int jansson_array_insert(json_t* a, size_t i, json_t* v) { return json_array_insert(a, i, v); }
inline int jansson_array_insert_new(json_t* a, size_t i, json_t* v) { return json_array_insert_new(a, i, v); }
inline int jansson_array_remove(json_t* a, size_t i) { return json_array_remove(a, i); }
inline int jansson_array_clear(json_t* a) { return json_array_clear(a); }
inline int jansson_array_extend(json_t* a, json_t* other) { return json_array_extend(a, other); }

// ---- scalars ---------------------------------------------------------------
inline const char* jansson_string_value(const json_t* s) { return json_string_value(s); }
inline size_t jansson_string_length(const json_t* s) { return json_string_length(s); }
inline json_int_t jansson_integer_value(const json_t* i) { return json_integer_value(i); }
inline double jansson_real_value(const json_t* r) { return json_real_value(r); }
inline double jansson_number_value(const json_t* n) { return json_number_value(n); }
inline int jansson_string_set(json_t* s, const char* text) { return json_string_set(s, text); }
inline int jansson_string_setn(json_t* s, const char* text, size_t len) { return json_string_setn(s, text, len); }
inline int jansson_integer_set(json_t* i, json_int_t value) { return json_integer_set(i, value); }
inline int jansson_real_set(json_t* r, double value) { return json_real_set(r, value); }

// ---- pack, unpack, formatted strings (printf-like argument lists) ----------
#define jansson_pack json_pack
#define jansson_pack_ex json_pack_ex
#define jansson_unpack json_unpack
#define jansson_unpack_ex json_unpack_ex
#define jansson_sprintf json_sprintf
inline json_t* jansson_vpack_ex(json_error_t* e, size_t flags, const char* fmt, va_list ap) { return json_vpack_ex(e, flags, fmt, ap); }
inline int jansson_vunpack_ex(json_t* root, json_error_t* e, size_t flags, const char* fmt, va_list ap) { return json_vunpack_ex(root, e, flags, fmt, ap); }
inline json_t* jansson_vsprintf(const char* fmt, va_list ap) { return json_vsprintf(fmt, ap); }

// ---- parse and dump of texts and streams -----------------------------------
// Texts from jansson_dumps belong to the caller (WAllocator_Free).
inline json_t* jansson_loads(const char* text, size_t flags, json_error_t* e) { return json_loads(text, flags, e); }
inline json_t* jansson_loadb(const char* bytes, size_t len, size_t flags, json_error_t* e) { return json_loadb(bytes, len, flags, e); }
inline json_t* jansson_loadf(FILE* in, size_t flags, json_error_t* e) { return json_loadf(in, flags, e); }
inline json_t* jansson_loadfd(int fd, size_t flags, json_error_t* e) { return json_loadfd(fd, flags, e); }
inline json_t* jansson_load_callback(json_load_callback_t cb, void* data, size_t flags, json_error_t* e) { return json_load_callback(cb, data, flags, e); }
inline enum json_error_code jansson_error_code(const json_error_t* e) { return json_error_code(e); }
inline char* jansson_dumps(const json_t* v, size_t flags) { return json_dumps(v, flags); }
inline size_t jansson_dumpb(const json_t* v, char* out, size_t size, size_t flags) { return json_dumpb(v, out, size, flags); }
inline int jansson_dumpf(const json_t* v, FILE* out, size_t flags) { return json_dumpf(v, out, flags); }
inline int jansson_dumpfd(const json_t* v, int fd, size_t flags) { return json_dumpfd(v, fd, flags); }
inline int jansson_dump_callback(const json_t* v, json_dump_callback_t cb, void* data, size_t flags) { return json_dump_callback(v, cb, data, flags); }

// ---- files -------------------------------------------------------------------
// Paths are relative to the working directory and resolved as every file path
// is (Folder_GetFullPath: runs of '/' made one, an overlong path refused).

// Logs "Loading JSON file: <resolved path>", then parses the file. A new value
// for the caller, or NULL with error filled as the library fills it (its
// source is the resolved path) and the reason logged: a file that does not
// open, is not JSON, or a refused path.
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);
// Writes the value as JSON text (flags as jansson_dumps) through the atomic
// rewrite of the files module, so a failed or interrupted save leaves the old
// file whole. 0 ok, else the rewrite's negative result (File_WriteAtomicWith).
int jansson_dump_file(const json_t* value, const char* path, size_t flags);
// The same with the rewrite's flags (FILE_ATOMIC_SECRET: the file is 0600).
int jansson_dump_file_ex(const json_t* value, const char* path, size_t flags, int fileFlags);

// ---- allocation hooks --------------------------------------------------------
inline void jansson_set_alloc_funcs(json_malloc_t m, json_free_t f) { json_set_alloc_funcs(m, f); }
inline void jansson_get_alloc_funcs(json_malloc_t* m, json_free_t* f) { json_get_alloc_funcs(m, f); }
