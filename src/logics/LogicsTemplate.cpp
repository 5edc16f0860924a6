/*
 * Rewrites block uuids in a parsed JSON document, in place, with two walks over the same tree. The
 * first walk hands out new uuids and fills a map from old to new; the second replaces "link" texts
 * through that map, and the settings entries follow last. The walks can't be merged, because a
 * link may name a block that comes later or sits in another page. The map lives for one call.
 */
#include "logics/LogicsTemplate.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/uuid.h"

// Far below the JSON parser's own nesting limit: a page inside a page takes
// three levels of the document.
static constexpr int kMaxPageDepth = 256;

// Gives every block of the array a new uuid, recording old text -> new text
// in map (the first block of a text keeps the mapping).
static int LogicsTemplate_RenewBlocks(json_t* blocks, json_t* map, int depth)
{
    // A missing "block" member is no array and counts as nothing to do. The outermost array has
    // depth 0, and both walks stop at the same depth.
    if (!jansson_is_array(blocks) || depth > kMaxPageDepth)
        return 0;
    size_t i;
    json_t* block;
    jansson_array_foreach(blocks, i, block)
    {
        if (!jansson_is_object(block))
            continue;
        uuid fresh;
        uuid_Generate(&fresh);
        // This text belongs to the block's current uuid value, so it must go into the map before
        // the new uuid replaces that value. A block without a uuid text still gets a fresh one.
        const char* old = jansson_string_value(jansson_object_get(block, "uuid"));
        if (old != nullptr && jansson_object_get(map, old) == nullptr &&
            jansson_object_set_new(map, old, jansson_string(fresh.text)) != 0)
            return -1;
        if (jansson_object_set_new(block, "uuid", jansson_string(fresh.text)) != 0)
            return -1;
        json_t* page = jansson_object_get(block, "pageData");
        if (jansson_is_object(page) && LogicsTemplate_RenewBlocks(jansson_object_get(page, "block"), map, depth + 1) != 0)
            return -1;
    }
    return 0;
}

// Replaces the text member key of object by its mapping, when it has one.
static int LogicsTemplate_Follow(json_t* object, const char* key, json_t* map)
{
    const char* old = jansson_string_value(jansson_object_get(object, key));
    // A text that names no renewed block isn't in the map and stays unchanged.
    json_t* renewed = old != nullptr ? jansson_object_get(map, old) : nullptr;
    if (renewed == nullptr)
        return 0;
    // The plain set takes its own reference, unlike the _new variant, so the value outlives the
    // release of the map.
    return jansson_object_set(object, key, renewed) == 0 ? 0 : -1;
}

static int LogicsTemplate_FollowLinks(json_t* blocks, json_t* map, int depth)
{
    if (!jansson_is_array(blocks) || depth > kMaxPageDepth)
        return 0;
    size_t i;
    json_t* block;
    jansson_array_foreach(blocks, i, block)
    {
        if (!jansson_is_object(block))
            continue;
        if (LogicsTemplate_Follow(block, "link", map) != 0)
            return -1;
        json_t* page = jansson_object_get(block, "pageData");
        if (jansson_is_object(page) && LogicsTemplate_FollowLinks(jansson_object_get(page, "block"), map, depth + 1) != 0)
            return -1;
    }
    return 0;
}

int LogicsTemplate_Renew(json_t* document)
{
    json_t* file = jansson_object_get(document, "file");
    if (!jansson_is_object(file))
        return 0;
    json_t* map = jansson_object();
    if (map == nullptr)
        return -1;
    json_t* blocks = jansson_object_get(file, "block");
    int r = LogicsTemplate_RenewBlocks(blocks, map, 0);
    if (r == 0)
        r = LogicsTemplate_FollowLinks(blocks, map, 0);
    json_t* settings = jansson_object_get(document, "settings");
    json_t* entries = jansson_is_object(settings) ? jansson_object_get(settings, "block") : nullptr;
    if (r == 0 && jansson_is_array(entries)) {
        size_t i;
        json_t* entry;
        jansson_array_foreach(entries, i, entry)
        {
            if (jansson_is_object(entry) && LogicsTemplate_Follow(entry, "uuid", map) != 0) {
                r = -1;
                break;
            }
        }
    }
    jansson_decref(map);
    return r;
}
