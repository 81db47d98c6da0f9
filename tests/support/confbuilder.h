// Builds a configuration value by value, as the file reader does, for
// tests of the modules that read one.
#ifndef ZEK_TESTS_SUPPORT_CONFBUILDER_H
#define ZEK_TESTS_SUPPORT_CONFBUILDER_H

#include "base/mutex.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"

namespace zektest {

// Owns the configuration and frees it when destroyed, so the pointer from get() must not be used
// after the builder is gone. Copying is disabled because two builders would free the same
// configuration. The setters return the builder, so calls can be chained.
class ConfBuilder {
public:
    ConfBuilder() : conf_(dc3_create()) {}
    ~ConfBuilder() { dynconf3_free(conf_); }
    ConfBuilder(const ConfBuilder&) = delete;
    ConfBuilder& operator=(const ConfBuilder&) = delete;

    dynconf3_t* get() const { return conf_; }

    // Later values go to this section, until end().
    ConfBuilder& section(conf_section_no_t section_no, const char* name)
    {
        dc3_start_section(conf_, section_no, name);
        return *this;
    }
    ConfBuilder& end()
    {
        dc3_end_section(conf_);
        return *this;
    }
    ConfBuilder& text(conf_name_t key, const char* value)
    {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(value);
        dc3_append_value(conf_, key, v);
        return *this;
    }
    ConfBuilder& number(conf_name_t key, long value)
    {
        // Only the numeric member is set; the text stays as dc3_value_create left it.
        conf_value_t* v = dc3_value_create(0);
        v->long_value = value;
        dc3_append_value(conf_, key, v);
        return *this;
    }
    ConfBuilder& address(conf_name_t key, const char* value)
    {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(value);
        // The value carries the parsed address beside its text. The counter is given the release
        // function, which casts back to url_t because it receives an untyped pointer.
        v->url_value = refcounter_create(url_create(value), [](void* p) { url_free(static_cast<url_t*>(p)); });
        dc3_append_value(conf_, key, v);
        return *this;
    }

private:
    dynconf3_t* conf_;
};

}  // namespace zektest

#endif
