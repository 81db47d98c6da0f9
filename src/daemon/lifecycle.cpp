/*
 * Keeps a view of the program's layer list and walks it for each phase, skipping empty slots.
 * Until layers_use has run the list is empty, so the walks do nothing and answer 0.
 */
#include "daemon/lifecycle.h"

#include <span>

namespace {

std::span<const layer_t* const> program_layers;

}  // namespace

void layers_use(const layer_t* const* layers, size_t count)
{
    // Only the pointer is kept, so the array must outlive every walk; NULL counts as empty
    // whatever count says. Set before the init calls, so an init already sees the full list.
    program_layers = std::span<const layer_t* const>(layers, layers == nullptr ? 0 : count);
    for (const layer_t* layer : program_layers)
        if (layer->init != nullptr)
            layer->init();
}

int layers_start(layer_start_t point, const layer_args_t* args)
{
    // Nothing is undone on failure: if the second of three layers answers -1, the first stays
    // started and the third is not asked.
    for (const layer_t* layer : program_layers)
        if (layer->start != nullptr)
            if (int rc = layer->start(point, args); rc != 0)
                return rc;
    return 0;
}

int layers_refresh(layer_refresh_t point, const layer_args_t* args)
{
    for (const layer_t* layer : program_layers)
        if (layer->refresh != nullptr)
            if (int rc = layer->refresh(point, args); rc != 0)
                return rc;
    return 0;
}

void layers_loop(void)
{
    for (const layer_t* layer : program_layers)
        if (layer->loop != nullptr)
            layer->loop();
}

void layers_expire(int queues)
{
    for (const layer_t* layer : program_layers)
        if (layer->expire != nullptr)
            layer->expire(queues);
}

void layers_stop(layer_stop_t point, int flush)
{
    for (auto it = program_layers.rbegin(); it != program_layers.rend(); ++it)
        if ((*it)->stop != nullptr)
            (*it)->stop(point, flush);
}

void layers_release(void)
{
    for (auto it = program_layers.rbegin(); it != program_layers.rend(); ++it)
        if ((*it)->release != nullptr)
            (*it)->release();
}

int layers_read_section(conf_section_no_t section_no)
{
    // The end mark is tested before the comparison, so asking for CONF_SECTION_GENERAL itself
    // answers 0.
    for (const layer_t* layer : program_layers)
        for (const conf_section_no_t* s = layer->keys; s != nullptr && *s != CONF_SECTION_GENERAL; ++s)
            if (*s == section_no)
                return 1;
    return 0;
}
