#include <vector>

#include "../tervana.h"
#include "projekt.h"

namespace {

// The text of the last translation keyed exactly `lang`; the base text when
// there is none or it is empty.
std::string vyber(const std::vector<_translate>& preklady, const std::string& lang,
                  const std::string& zaklad) {
    std::string text;
    for (const _translate& t : preklady)
        if (t.lang == lang) text = t.text;
    return text.empty() ? zaklad : text;
}

}  // namespace

_langs getTextForLangs(int alarmId, const std::string& lang) {
    _langs texty;
    // find, never operator[]: asking for an unknown id must not add an entry.
    MutexLock lock(data_mutex);
    auto it = alarm_def_map.find(alarmId);
    if (it == alarm_def_map.end()) return texty;
    const _alarm_def& def = it->second;
    texty.deviceLangs = vyber(def.deviceLangs, lang, def.device);
    texty.messageLangs = vyber(def.messageLangs, lang, def.message);
    texty.areaLangs = vyber(def.areaLangs, lang, def.area);
    return texty;
}
