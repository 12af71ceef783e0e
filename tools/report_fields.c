// Members of the library's JSON reports, read with cJSON, and the input's
// length that the probe report states.
#include "report_fields.h"
#include "vorlo.h"

#include <math.h>

// A number member that is a whole number within int64_t.
bool member_int(const cJSON* object, const char* name, int64_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item) || item->valuedouble != floor(item->valuedouble) ||
        !(fabs(item->valuedouble) < 9.2e18)) {
        return false;
    }
    *out = (int64_t)item->valuedouble;
    return true;
}

bool member_double(const cJSON* object, const char* name, double* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = item->valuedouble;
    return true;
}

// A string member's text, or `fallback` when there is none.
const char* member_text(const cJSON* object, const char* name, const char* fallback) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : fallback;
}

// The input's length as its container states it, 0 when unknown or
// unreadable (vorlo_start() then says why).
int64_t stated_length_ms(const char* input) {
    cJSON* report = cJSON_Parse(vorlo_probe(input));
    int64_t ms = 0;
    member_int(report, "duration_ms", &ms);
    cJSON_Delete(report);
    return ms;
}
