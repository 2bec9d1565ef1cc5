#include "keychain_model.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utf8proc.h>

// Every object starts with this header. Constants are immortal. An object released for the last
// time is marked dead and kept until the next reset, so that any later use is seen and aborts.
struct ModelObject {
    CFTypeID type;
    long references = 1;
    bool immortal = false;
    bool dead = false;
    void (*destroy)(const void*) = nullptr; // of the whole object, set where it is made
};
struct __CFString {
    ModelObject header;
    std::string text;
};
struct __CFData {
    ModelObject header;
    std::string bytes;
};
struct __CFBoolean {
    ModelObject header;
    bool value;
};
struct __CFDictionary {
    ModelObject header;
    bool retainsKeys;
    bool retainsValues;
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};
struct __SecKeychain {
    ModelObject header;
    int index;
};
struct __SecKeychainItem {
    ModelObject header;
    int keychain;
};

namespace {

using keychainModel::InWorld;
using keychainModel::Item;
using keychainModel::Moment;

enum : CFTypeID {
    stringType = 7,
    dictionaryType = 18,
    dataType = 20,
    booleanType = 21,
    keychainType = 100,
    itemType = 101,
};

keychainModel::World& state = keychainModel::world();
bool interaction = true;
long live = 0;
// Released for the last time, kept until the next reset; never destroyed, so that what is kept
// is not taken for a leak as the process ends.
std::vector<CFTypeRef>& dead = *new std::vector<CFTypeRef>();

// Applies, once, the changes due at this point of a call.
void reach(Moment moment, bool after) {
    std::erase_if(state.changes, [&](const keychainModel::Change& change) {
        if (change.moment != moment || change.after != after) {
            return false;
        }
        state.keychains.at(static_cast<std::size_t>(change.keychain)).locked = change.locked;
        return true;
    });
}

template <typename Object, typename... Parts> Object* made(CFTypeID type, Parts... parts) {
    ++live;
    const auto destroy = [](const void* object) { delete static_cast<const Object*>(object); };
    return new Object{{type, 1, false, false, destroy}, std::move(parts)...};
}

ModelObject* use(CFTypeRef object) {
    auto* header = static_cast<ModelObject*>(const_cast<void*>(object));
    if (header == nullptr || header->dead) {
        std::abort(); // NULL, or used after its last release
    }
    return header;
}

template <typename Object> const Object* used(CFTypeRef object, CFTypeID type) {
    return use(object)->type == type ? static_cast<const Object*>(object) : nullptr;
}

// The text's length in UTF-16 units, as CoreFoundation counts it; none when it is not UTF-8.
std::optional<CFIndex> utf16Length(std::string_view text) {
    CFIndex length = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t step = utf8proc_iterate(bytes + at, size - at, &codePoint);
        if (step <= 0) {
            return std::nullopt;
        }
        at += step;
        length += codePoint > 0xFFFF ? 2 : 1;
    }
    return length;
}

__CFString* constant(const char* name) {
    return new __CFString{{stringType, 1, true}, name};
}

// The value under a key, every key and value of the dictionary checked alive; keys compare as
// CFEqual compares strings.
CFTypeRef valueOf(CFDictionaryRef dictionary, CFStringRef key) {
    CFTypeRef found = nullptr;
    const auto* entries = used<__CFDictionary>(dictionary, dictionaryType);
    if (entries == nullptr) {
        std::abort();
    }
    for (const auto& [entryKey, value] : entries->entries) {
        const auto* text = used<__CFString>(entryKey, stringType);
        use(value);
        found = text != nullptr && text->text == key->text ? value : found;
    }
    return found;
}

std::optional<std::string> textOf(CFDictionaryRef dictionary, CFStringRef key) {
    const CFTypeRef value = valueOf(dictionary, key);
    if (const auto* text = value != nullptr ? used<__CFString>(value, stringType) : nullptr) {
        return text->text;
    }
    if (const auto* data = value != nullptr ? used<__CFData>(value, dataType) : nullptr) {
        return data->bytes;
    }
    return std::nullopt;
}

bool flagOf(CFDictionaryRef dictionary, CFStringRef key) {
    const CFTypeRef value = valueOf(dictionary, key);
    const auto* flag = value != nullptr ? used<__CFBoolean>(value, booleanType) : nullptr;
    return flag != nullptr && flag->value;
}

struct Found {
    int keychain = -1;
    std::vector<Item>::iterator item;
};

// Generic passwords match by service and account, whichever the query names, across the search
// list; another class matches nothing here.
std::optional<Found> find(CFDictionaryRef query) {
    if (textOf(query, kSecClass) != kSecClassGenericPassword->text) {
        return std::nullopt;
    }
    const auto service = textOf(query, kSecAttrService);
    const auto account = textOf(query, kSecAttrAccount);
    for (std::size_t index = 0; index < state.keychains.size(); ++index) {
        auto& items = state.keychains[index].items;
        for (auto item = items.begin(); item != items.end(); ++item) {
            if ((!service || *service == item->service) &&
                (!account || *account == item->account)) {
                return Found{static_cast<int>(index), item};
            }
        }
    }
    return std::nullopt;
}

// What needs the keychain unlocked, or this program on the item's access list, prompts when
// interaction is allowed (the prompt is counted and cancelled) and fails when it is not.
OSStatus mayUse(int keychain, const Item* item) {
    const bool locked = state.keychains.at(static_cast<std::size_t>(keychain)).locked;
    if (!locked && (item == nullptr || item->untrusted == 0)) {
        return errSecSuccess;
    }
    if (interaction) {
        ++state.prompts;
        return errSecUserCanceled;
    }
    return locked ? errSecInteractionNotAllowed : item->untrusted;
}

OSStatus copyMatching(CFDictionaryRef query, CFTypeRef* result) {
    if (flagOf(query, kSecReturnData) && flagOf(query, kSecReturnRef)) {
        std::abort(); // would answer a dictionary, which the sources never ask for
    }
    const auto found = find(query);
    if (!found) {
        return errSecItemNotFound;
    }
    if (flagOf(query, kSecReturnRef)) { // finds the item without decrypting it
        if (result != nullptr) {
            *result = made<__SecKeychainItem>(itemType, found->keychain);
        }
        return errSecSuccess;
    }
    if (const OSStatus status = mayUse(found->keychain, &*found->item); status != errSecSuccess) {
        return status;
    }
    if (result != nullptr && flagOf(query, kSecReturnData)) {
        *result = made<__CFData>(dataType, found->item->data);
    }
    return errSecSuccess;
}

} // namespace

namespace keychainModel {

World& reset() {
    for (CFTypeRef object : dead) {
        static_cast<const ModelObject*>(object)->destroy(object);
    }
    dead.clear();
    interaction = true;
    state = World{};
    return state;
}

World& world() {
    static World world;
    return world;
}

bool interactionAllowed() {
    return interaction;
}

long liveObjects() {
    return live;
}

} // namespace keychainModel

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = new __CFBoolean{{booleanType, 1, true}, true};
const CFBooleanRef kCFBooleanFalse = new __CFBoolean{{booleanType, 1, true}, false};

const CFStringRef kSecClass = constant("class");
const CFStringRef kSecClassGenericPassword = constant("genp");
const CFStringRef kSecAttrService = constant("svce");
const CFStringRef kSecAttrAccount = constant("acct");
const CFStringRef kSecAttrLabel = constant("labl");
const CFStringRef kSecValueData = constant("v_Data");
const CFStringRef kSecReturnData = constant("r_Data");
const CFStringRef kSecReturnRef = constant("r_Ref");
const CFStringRef kSecMatchLimit = constant("m_Limit");
const CFStringRef kSecMatchLimitOne = constant("m_LimitOne");
const CFStringRef kSecUseAuthenticationUI = constant("u_AuthUI");
const CFStringRef kSecUseAuthenticationUIFail = constant("u_AuthUIF");

CFTypeID CFGetTypeID(CFTypeRef object) {
    return use(object)->type;
}

CFTypeRef CFRetain(CFTypeRef object) {
    ++use(object)->references;
    return object;
}

void CFRelease(CFTypeRef object) {
    ModelObject* header = use(object);
    if (header->immortal || --header->references > 0) {
        return;
    }
    header->dead = true;
    dead.push_back(object);
    --live;
    if (header->type == dictionaryType) {
        const auto* dictionary = static_cast<const __CFDictionary*>(object);
        for (const auto& [key, value] : dictionary->entries) {
            if (dictionary->retainsKeys) {
                CFRelease(key);
            }
            if (dictionary->retainsValues) {
                CFRelease(value);
            }
        }
    }
}

CFTypeID CFDataGetTypeID(void) {
    return dataType;
}

CFDataRef CFDataCreate(CFAllocatorRef /*allocator*/, const UInt8* bytes, CFIndex length) {
    return made<__CFData>(dataType, std::string(reinterpret_cast<const char*>(bytes),
                                                static_cast<std::size_t>(length)));
}

CFIndex CFDataGetLength(CFDataRef data) {
    return static_cast<CFIndex>(used<__CFData>(data, dataType)->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
    return reinterpret_cast<const UInt8*>(used<__CFData>(data, dataType)->bytes.data());
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef /*allocator*/, const UInt8* bytes,
                                    CFIndex length, CFStringEncoding encoding,
                                    Boolean /*external*/) {
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (encoding != kCFStringEncodingUTF8 || !utf16Length(text)) {
        return nullptr; // no string from bytes that are not the encoding's
    }
    return made<__CFString>(stringType, std::move(text));
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef /*allocator*/, CFIndex /*maxLength*/,
                                             CFStringRef string) {
    return made<__CFString>(stringType, used<__CFString>(string, stringType)->text);
}

void CFStringNormalize(CFMutableStringRef string, CFStringNormalizationForm form) {
    use(string);
    utf8proc_uint8_t* composed = nullptr; // a NUL in the text is a character like any other
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(string->text.data()),
                     static_cast<utf8proc_ssize_t>(string->text.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (form != kCFStringNormalizationFormC || length < 0) {
        std::abort(); // only composition is asked for, of valid text
    }
    string->text.assign(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
    std::free(composed);
}

CFIndex CFStringGetLength(CFStringRef string) {
    return *utf16Length(used<__CFString>(string, stringType)->text); // holds valid text
}

// Only what the sources ask for: the whole string in UTF-8, into a buffer of the size a first
// call without one answered. Answers how many UTF-16 units were converted.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 /*lossByte*/, Boolean /*external*/, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
    const std::string& text = used<__CFString>(string, stringType)->text;
    const auto size = static_cast<CFIndex>(text.size());
    if (encoding != kCFStringEncodingUTF8 || range.location != 0 ||
        range.length != *utf16Length(text) || (buffer != nullptr && maxBufLen < size)) {
        std::abort();
    }
    if (buffer != nullptr) {
        text.copy(reinterpret_cast<char*>(buffer), text.size());
    }
    if (usedBufLen != nullptr) {
        *usedBufLen = size;
    }
    return range.length;
}

// With kCFType's callbacks the dictionary retains what it holds; with none, nothing.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef /*allocator*/, CFIndex /*capacity*/,
                                                 const CFDictionaryKeyCallBacks* keys,
                                                 const CFDictionaryValueCallBacks* values) {
    return made<__CFDictionary>(dictionaryType, keys == &kCFTypeDictionaryKeyCallBacks,
                                values == &kCFTypeDictionaryValueCallBacks,
                                std::vector<std::pair<CFTypeRef, CFTypeRef>>{});
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    if (valueOf(dictionary, static_cast<CFStringRef>(key)) != nullptr) {
        std::abort(); // the sources set each key once
    }
    dictionary->entries.emplace_back(dictionary->retainsKeys ? CFRetain(key) : use(key),
                                     dictionary->retainsValues ? CFRetain(value) : use(value));
}

OSStatus SecKeychainSetUserInteractionAllowed(Boolean allowed) {
    interaction = allowed != 0;
    return errSecSuccess;
}

// The state at the moment of the call; NULL asks for the default keychain.
OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus* status) {
    const InWorld inWorld;
    reach(Moment::statusRead, false);
    const int index = keychain != nullptr ? used<__SecKeychain>(keychain, keychainType)->index
                                          : state.defaultKeychain;
    OSStatus answer = errSecSuccess;
    if (!state.serviceAvailable || index < 0) {
        answer = state.serviceAvailable ? errSecNoDefaultKeychain : errSecNotAvailable;
    }
    if (answer == errSecSuccess) {
        const bool locked = state.keychains.at(static_cast<std::size_t>(index)).locked;
        *status = (locked ? 0U : kSecUnlockStateStatus) | kSecReadPermStatus | kSecWritePermStatus;
    }
    reach(Moment::statusRead, true);
    return answer;
}

CFTypeID SecKeychainItemGetTypeID(void) {
    return itemType;
}

OSStatus SecKeychainItemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
    const InWorld inWorld;
    const auto* item = used<__SecKeychainItem>(itemRef, itemType);
    if (item == nullptr) {
        std::abort();
    }
    if (state.keychains.at(static_cast<std::size_t>(item->keychain)).lost) {
        return errSecNoSuchKeychain;
    }
    *keychainRef = made<__SecKeychain>(keychainType, item->keychain);
    return errSecSuccess;
}

// An absent item is errSecItemNotFound for every kind of query, the result slot left as it was.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    const InWorld inWorld;
    const Moment moment = flagOf(query, kSecReturnRef) ? Moment::referenceLookup : Moment::dataRead;
    reach(moment, false);
    const OSStatus status =
        state.serviceAvailable ? copyMatching(query, result) : errSecNotAvailable;
    reach(moment, true);
    return status;
}

// Into the default keychain, which must be unlocked; one item per service and account there.
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* /*result*/) {
    const InWorld inWorld;
    const auto service = textOf(attributes, kSecAttrService);
    const auto account = textOf(attributes, kSecAttrAccount);
    const auto data = textOf(attributes, kSecValueData);
    if (!state.serviceAvailable) {
        return errSecNotAvailable;
    }
    if (state.defaultKeychain < 0) {
        return errSecNoDefaultKeychain;
    }
    if (textOf(attributes, kSecClass) != kSecClassGenericPassword->text || !service || !account ||
        !data) {
        return errSecParam;
    }
    if (const OSStatus status = mayUse(state.defaultKeychain, nullptr); status != errSecSuccess) {
        return status;
    }
    auto& items = state.keychains[static_cast<std::size_t>(state.defaultKeychain)].items;
    for (const Item& item : items) {
        if (item.service == *service && item.account == *account) {
            return errSecDuplicateItem;
        }
    }
    items.push_back(
        {*service, *account, textOf(attributes, kSecAttrLabel).value_or(*service), *data, 0});
    return errSecSuccess;
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    const InWorld inWorld;
    const auto data = textOf(attributesToUpdate, kSecValueData);
    const auto found = find(query);
    if (!state.serviceAvailable) {
        return errSecNotAvailable;
    }
    if (!found) {
        return errSecItemNotFound;
    }
    if (const OSStatus status = mayUse(found->keychain, &*found->item); status != errSecSuccess) {
        return status;
    }
    found->item->data = data.value_or(found->item->data);
    return state.duplicateAfterReplace ? errSecDuplicateItem : errSecSuccess;
}

// Needs the keychain unlocked; whether this program is on the item's access list does not
// matter here.
OSStatus SecItemDelete(CFDictionaryRef query) {
    const InWorld inWorld;
    const auto found = find(query);
    if (!state.serviceAvailable) {
        return errSecNotAvailable;
    }
    if (!found) {
        return errSecItemNotFound;
    }
    if (const OSStatus status = mayUse(found->keychain, nullptr); status != errSecSuccess) {
        return status;
    }
    state.keychains[static_cast<std::size_t>(found->keychain)].items.erase(found->item);
    return errSecSuccess;
}

} // extern "C"
