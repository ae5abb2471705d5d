/*
 * Tests the configuration layer: Config's defaults, parseConfigForm laying submitted form values
 * over a current Config, Config::Validate's ordered rules, port and listen-address parsing, and
 * configViewData, which fills the form's view without passwords. The last tests walk the field
 * tables through forEachConfigValue, so every field they declare is checked for form parsing, view
 * data, empty values and the NUL rule without code for that field. validForm and the small helpers
 * derive each case's form from testing_support's valid values.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "config.hpp"
#include "config_fields.hpp"
#include "forms.hpp"
#include "test_support.hpp"

using namespace vx;

namespace {

// The shared valid form, with the values this file's rules are about: blanks around texts and
// passwords, and empty fields that take their defaults.
FormValues validForm() {
    FormValues form = testing_support::validConfigValues();
    // Blanks around texts and passwords, and empty values that should take defaults, laid over the
    // shared valid values.
    const std::pair<const char*, const char*> edges[] = {
        {"AppAddr", " :8080 "}, {"AdminUsername", " root "}, {"DbPassword", " p@ss "},
        {"DbSchema", ""},       {"DbSslmode", ""},           {"MQTTAddr", ""},
        {"RedisDatabase", ""},  {"RedisPassword", " r "},
    };
    // operator[] inserts a key the form lacks or replaces its value.
    for (const auto& [name, value] : edges) form[name] = value;
    return form;
}

// Both helpers take the form by value, so each case changes its own copy and the shared form stays
// as it was.
FormValues withValue(FormValues form, const std::string& name, const std::string& value) {
    form[name] = value;
    return form;
}

// Erasing leaves the key absent, which is not the same as an empty value, though for DbPort both
// give the same error.
FormValues without(FormValues form, const std::string& name) {
    form.erase(name);
    return form;
}

}  // namespace

TEST(ConfigDefaults, AreThoseOfAFreshInstaller) {
    const Config config;
    EXPECT_EQ(config.AppAddr, ":1324");
    EXPECT_EQ(config.AppID, "com.velmora.qmz");
    EXPECT_EQ(config.AppTZ, "Asia/Shanghai");
    EXPECT_EQ(config.MQTTAddr, ":1883");
    EXPECT_EQ(config.DB.Host, "localhost");
    EXPECT_EQ(config.DB.MigrationsTable, "migrations");
    EXPECT_EQ(config.DB.Port, 5432);
    EXPECT_EQ(config.DB.Prefix, "iot_");
    EXPECT_EQ(config.DB.Schema, "public");
    EXPECT_EQ(config.DB.SSLMode, "disable");
    EXPECT_EQ(config.Admin.Name, "超级管理员");
    EXPECT_EQ(config.Admin.Username, "admin");
    EXPECT_EQ(config.Redis.Host, "localhost");
    EXPECT_EQ(config.Redis.Port, 6379);
    EXPECT_EQ(config.Redis.Database, 0);
    // These three are empty on a fresh Config, which is why Validate refuses one until the keys
    // are supplied.
    EXPECT_TRUE(config.AccessKey.empty() && config.SecretKey.empty() && config.ServerURL.empty());
}

TEST(ParseConfigForm, ReadsEveryFieldWithItsTrimmingRule) {
    // AppTZ and Prefix are changed on the current config to show that the form's own values win
    // for the fields it carries.
    Config current = testing_support::acceptedConfig("/opt/iot");
    current.AppTZ = "UTC";
    current.DB.Prefix = "x_";
    auto parsed = parseConfigForm(validForm(), current);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->AppAddr, ":8080");
    EXPECT_EQ(parsed->AppTZ, "Asia/Shanghai");
    EXPECT_EQ(parsed->Admin.Name, "管理员");
    EXPECT_EQ(parsed->Admin.Username, "root");
    EXPECT_EQ(parsed->Admin.Password, "secret1");
    EXPECT_EQ(parsed->DB.Host, "db.local");
    EXPECT_EQ(parsed->DB.Password, " p@ss ");  // passwords are kept exactly as sent
    // Empty DbSchema, DbSslmode and MQTTAddr become "public", "disable" and ":1883", the defaults,
    // not whatever the current config held.
    EXPECT_EQ(parsed->DB.Schema, "public");
    EXPECT_EQ(parsed->DB.SSLMode, "disable");
    EXPECT_EQ(parsed->DB.Prefix, "iot_");
    EXPECT_EQ(parsed->DB.MigrationsTable, "migrations");
    EXPECT_EQ(parsed->MQTTAddr, ":1883");
    EXPECT_EQ(parsed->Redis.Password, " r ");
    EXPECT_EQ(parsed->Redis.Database, 0);
    // Fields the form does not carry keep their values.
    EXPECT_EQ(parsed->AccessKey, "ak-test");
    EXPECT_EQ(parsed->SecretKey, "sk-test");
    EXPECT_EQ(parsed->TargetDir, "/opt/iot");
    EXPECT_TRUE(parsed->Validate());
}

// Each case changes one or two values of the valid form; an empty error means the parse must
// succeed.
TEST(ParseConfigForm, AppliesItsRulesInOrder) {
    struct Case {
        std::string name;
        FormValues form;
        std::string error;  // empty: the parse succeeds
    };
    const std::string lengthMessage = "超级管理员密码长度必须是 6-20 位";
    const std::string mismatch = "超级管理员两次输入的密码不一致";
    const std::string redisIndex = "Redis 数据库索引必须是大于等于 0 的数字";
    const auto form = validForm();
    auto password = [&](const std::string& value, const std::string& confirmation) {
        return withValue(withValue(form, "AdminPassword", value), "AdminConfirmPassword",
                         confirmation);
    };
    // Lengths count UTF-8 bytes: each of these Chinese characters takes 3 bytes, so 7 of them are
    // 21 and 2 are 6. Ports are trimmed and may carry a leading plus; the index accepts
    // 9223372036854775807, the int64 maximum, and refuses one more.
    const Case cases[] = {
        {"six ascii bytes", password("abcdef", "abcdef"), ""},
        {"five bytes", password("abcde", "abcde"), lengthMessage},
        {"twenty bytes", password(std::string(20, 'a'), std::string(20, 'a')), ""},
        {"21 bytes", password(std::string(21, 'a'), std::string(21, 'a')), lengthMessage},
        {"seven chinese characters are 21 bytes", password("一二三四五六七", "一二三四五六七"),
         lengthMessage},
        {"two chinese characters are 6 bytes", password("密码", "密码"), ""},
        {"spaces are part of the password", password(" abcdef ", " abcdef "), ""},
        {"confirmation without the spaces", password(" abcdef ", "abcdef"), mismatch},
        {"too short and mismatched reports the length", password("abc", "xyz"), lengthMessage},
        {"mismatch", password("abcdef", "abcdeg"), mismatch},
        {"port with spaces", withValue(form, "DbPort", " 5432 "), ""},
        {"port with plus", withValue(form, "DbPort", "+5432"), ""},
        {"port zero", withValue(form, "DbPort", "0"),
         "数据库端口必须是 1-65535 之间的数字（当前值：0）"},
        {"port empty", withValue(form, "DbPort", "  "), "数据库端口不能为空"},
        {"port missing", without(form, "DbPort"), "数据库端口不能为空"},
        {"port 65536", withValue(form, "DbPort", "65536"),
         "数据库端口必须是 1-65535 之间的数字（当前值：65536）"},
        {"port word", withValue(form, "DbPort", " abc "),
         "数据库端口必须是 1-65535 之间的数字（当前值：abc）"},
        {"redis port", withValue(form, "RedisPort", "-1"),
         "Redis 端口必须是 1-65535 之间的数字（当前值：-1）"},
        {"redis index -1", withValue(form, "RedisDatabase", "-1"), redisIndex},
        {"redis index x", withValue(form, "RedisDatabase", "x"), redisIndex},
        {"redis index huge", withValue(form, "RedisDatabase", "9223372036854775807"), ""},
        {"redis index too big", withValue(form, "RedisDatabase", "9223372036854775808"),
         redisIndex},
        {"form errors before validation errors",
         withValue(withValue(form, "DbName", ""), "DbPort", "0"),
         "数据库端口必须是 1-65535 之间的数字（当前值：0）"},
    };
    for (const auto& c : cases) {
        // Every case parses over the same accepted config, so only the form differs between cases.
        auto parsed = parseConfigForm(c.form, testing_support::acceptedConfig());
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().message, c.error) << c.name;
        }
    }
}

TEST(ParseConfigForm, FillsDefaultsForEmptyValues) {
    auto parsed = parseConfigForm(
        without(withValue(validForm(), "RedisDatabase", " 7 "), "AdminName"), Config{});
    ASSERT_TRUE(parsed);
    // With AdminName missing, the trimmed account "root" becomes the display name, and " 7 " is
    // trimmed to 7.
    EXPECT_EQ(parsed->Admin.Name, "root");  // the account stands in for a missing display name
    EXPECT_EQ(parsed->Redis.Database, 7);
    auto keeps = parseConfigForm(
        withValue(withValue(validForm(), "DbSchema", " iot "), "MQTTAddr", " [::]:1883 "),
        Config{});
    ASSERT_TRUE(keeps);
    EXPECT_EQ(keeps->DB.Schema, "iot");
    EXPECT_EQ(keeps->MQTTAddr, "[::]:1883");
}

TEST(Validate, ReportsTheFirstFailingRule) {
    struct Case {
        std::string name;
        void (*change)(Config&);
        std::string error;
    };
    // Each case changes one thing in an accepted config, and only the first failing rule's message
    // comes back.
    const Case cases[] = {
        {"all fine", [](Config&) {}, ""},
        {"fresh config lacks the access key", [](Config& c) { c = Config{}; }, "缺少 access key"},
        {"blank access key", [](Config& c) { c.AccessKey = " \u3000"; }, "缺少 access key"},
        {"secret", [](Config& c) { c.SecretKey = ""; }, "缺少 secret key"},
        {"server", [](Config& c) { c.ServerURL = " "; }, "缺少授权服务器地址"},
        {"app addr", [](Config& c) { c.AppAddr = ""; }, "缺少 HTTP 地址"},
        {"any app addr text passes", [](Config& c) { c.AppAddr = "whatever"; }, ""},
        {"admin name", [](Config& c) { c.Admin.Name = ""; }, "缺少超级管理员姓名"},
        {"admin account", [](Config& c) { c.Admin.Username = "\t"; }, "缺少超级管理员账号"},
        {"admin password", [](Config& c) { c.Admin.Password = "12345"; },
         "超级管理员密码长度必须是 6-20 位"},
        {"db name", [](Config& c) { c.DB.Name = ""; }, "缺少数据库名称"},
        {"db user", [](Config& c) { c.DB.Username = ""; }, "缺少数据库用户名"},
        {"redis host", [](Config& c) { c.Redis.Host = ""; }, "缺少 Redis 主机"},
        {"mqtt without colon", [](Config& c) { c.MQTTAddr = "1883"; }, "MQTT 服务地址无效"},
        {"db port", [](Config& c) { c.DB.Port = 0; }, "数据库端口无效"},
        {"redis port", [](Config& c) { c.Redis.Port = 70000; }, "Redis 端口无效"},
        {"redis index", [](Config& c) { c.Redis.Database = -1; }, "Redis 数据库索引无效"},
        {"ssl mode case", [](Config& c) { c.DB.SSLMode = "Disable"; }, "数据库 SSL 模式无效"},
        {"ssl mode trimmed", [](Config& c) { c.DB.SSLMode = " verify-full "; }, ""},
        // Texts reach C strings (bcrypt, libpq), which a NUL byte would cut short.
        {"nul in admin password", [](Config& c) { c.Admin.Password = std::string("secret\0x", 8); },
         "超级管理员密码不能包含空字符（NUL）"},
        {"nul in db password", [](Config& c) { c.DB.Password = std::string("p\0", 2); },
         "数据库密码不能包含空字符（NUL）"},
        {"nul in admin account", [](Config& c) { c.Admin.Username = std::string("a\0b", 3); },
         "超级管理员账号不能包含空字符（NUL）"},
        {"nul in db host", [](Config& c) { c.DB.Host = std::string("h\0", 2); },
         "数据库主机不能包含空字符（NUL）"},
        {"order: secret before db name",
         [](Config& c) {
             c.SecretKey = "";
             c.DB.Name = "";
         },
         "缺少 secret key"},
    };
    for (const auto& c : cases) {
        Config config = testing_support::acceptedConfig();
        c.change(config);
        auto valid = config.Validate();
        if (c.error.empty()) {
            EXPECT_TRUE(valid) << c.name << ": " << valid.error().message;
        } else {
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error().message, c.error) << c.name;
        }
    }
}

TEST(ParsePort, AnOverlongSpaceIsNoSpace) {
    // The two leading bytes are not trimmed as a space: the whole value is refused and quoted back
    // byte for byte.
    const std::string value =
        "\xC0\xA0"
        "5432";
    auto port = parsePort("数据库端口", value);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, "数据库端口必须是 1-65535 之间的数字（当前值：" + value + "）");
}

TEST(ValidListenAddress, AcceptsHostAndPortForms) {
    // A good address has an optional host, a colon and a port of 1 to 65535, a plus allowed; an
    // IPv6 host, with or without a zone, needs brackets.
    for (const char* good : {":1883", "0.0.0.0:1883", "[::]:1883", " :1 ", ":65535", ":+80",
                             "example.com:80", "[fe80::1%eth0]:80"}) {
        EXPECT_TRUE(validListenAddress(good)) << good;
    }
    for (const char* bad :
         {"", "  ", "1883", ":0", ":65536", ":", ":-1", "::1883", ":http", "[::1]", "a:b:80"}) {
        EXPECT_FALSE(validListenAddress(bad)) << bad;
    }
}

TEST(ConfigViewData, HoldsTheFormsEntriesAndNoPasswords) {
    Config config = testing_support::acceptedConfig();
    config.DB.Password = "db-secret";
    config.Redis.Password = "redis-secret";
    const ViewData data = configViewData("msg", config);
    // The eighteen of the form, and whether to ask for `vx-handoff seed` (with the directory).
    EXPECT_EQ(data.size(), 20u);
    EXPECT_FALSE(std::get<bool>(data.at("needsSeed")));
    Config unseeded = config;
    // With the access key cleared, the view asks for seeding and names the target directory.
    unseeded.AccessKey.clear();
    unseeded.TargetDir = "/opt/iot";
    const ViewData asking = configViewData("", unseeded);
    EXPECT_TRUE(std::get<bool>(asking.at("needsSeed")));
    EXPECT_EQ(std::get<std::string>(asking.at("seedDir")), "/opt/iot");
    for (const char* name : {"AdminPassword", "DbPassword", "RedisPassword"}) {
        // Every password appears as an empty string, whatever the config holds.
        EXPECT_EQ(std::get<std::string>(data.at(name)), "") << name;
    }
    EXPECT_EQ(std::get<std::string>(data.at("Message")), "msg");
    // Numbers are held in the view as int64_t, so reading them as another type would throw.
    EXPECT_EQ(std::get<int64_t>(data.at("DbPort")), 5432);
    EXPECT_EQ(std::get<int64_t>(data.at("RedisPort")), 6379);
    EXPECT_EQ(std::get<int64_t>(data.at("RedisDatabase")), 0);
    EXPECT_EQ(std::get<std::string>(data.at("AdminName")), "超级管理员");
    EXPECT_EQ(std::get<std::string>(data.at("MQTTAddr")), ":1883");
    EXPECT_EQ(std::get<std::string>(data.at("DbSslmode")), "disable");
}

// The field tables are the one list of the configuration's fields: whatever walks them must
// reach every field, and the form must read every field the table puts on it.
TEST(ConfigFields, EveryFormFieldOfTheTableIsReadFromTheForm) {
    // For each field with a form key, sends a value only that field could have: 4321 for numbers,
    // "v-" plus the key for texts, and for DbSslmode a valid mode; then checks that the parsed
    // config holds it in that same field.
    forEachConfigValue(kDefaultConfig, [](const auto& field, const auto& defaultValue) {
        if (field.formKey.empty()) return;
        const std::string key(field.formKey);
        using Value = std::remove_cvref_t<decltype(defaultValue)>;
        std::string sent = "4321";
        if constexpr (std::is_same_v<Value, std::string>)
            sent = key == "DbSslmode" ? "verify-full" : "v-" + key;
        FormValues form = withValue(testing_support::validConfigValues(), key, sent);
        // The password rules also demand a matching confirmation, or the parse would fail on the
        // mismatch.
        if (key == "AdminPassword") form["AdminConfirmPassword"] = sent;
        auto parsed = parseConfigForm(form, testing_support::acceptedConfig());
        ASSERT_TRUE(parsed) << key << ": " << parsed.error().message;
        bool found = false;
        forEachConfigValue(*parsed, [&](const auto& other, const auto& value) {
            // Fields are matched by form key, since the two walks visit different Config objects.
            if (other.formKey != field.formKey) return;
            found = true;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
                EXPECT_EQ(value, sent) << key;
            } else {
                EXPECT_EQ(value, 4321) << key;
            }
        });
        EXPECT_TRUE(found) << key;
    });
}

TEST(ConfigFields, EmptyConfigViewDataAndNulCheckReachEveryField) {
    const Config empty = emptyConfig();
    size_t fields = 0;
    // Every value of the empty config equals its type's default value.
    forEachConfigValue(empty, [&](const auto& field, const auto& value) {
        ++fields;
        EXPECT_EQ(value, std::remove_cvref_t<decltype(value)>{}) << field.name;
    });
    // 25 fields are walked, seven more than the form's eighteen keys, which counts the fields
    // without a form key.
    EXPECT_EQ(fields, 25u);

    Config config = testing_support::acceptedConfig();
    const ViewData view = configViewData("", config);
    forEachConfigValue(config, [&](const auto& field, const auto& value) {
        if (field.formKey.empty()) return;
        const auto shown = view.find(std::string(field.formKey));
        ASSERT_NE(shown, view.end()) << field.formKey;
        // Secret fields are shown empty; every other field is shown with its config value.
        if (field.visibility == FieldVisibility::Secret) {
            EXPECT_EQ(shown->second, ViewValue(std::string())) << field.formKey;
        } else {
            EXPECT_EQ(shown->second, ViewValue(value)) << field.formKey;
        }
    });

    // A NUL byte in any text is refused, naming the field.
    forEachConfigValue(kDefaultConfig, [&](const auto& field, const auto&) {
        Config withNul = testing_support::acceptedConfig();
        bool placed = false;
        // This visitor takes the value as auto&, so it changes withNul itself.
        forEachConfigValue(withNul, [&](const auto& other, auto& value) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
                if (other.label == field.label) {
                    value += std::string(1, '\0');
                    placed = true;
                }
            }
        });
        if (!placed) return;
        const Status refused = withNul.Validate();
        ASSERT_FALSE(refused) << field.name;
        // A NUL also makes these two invalid, which their own rules report first.
        if (field.name == "SSLMode" || field.name == "MQTTAddr") return;
        EXPECT_EQ(refused.error().message, std::string(field.label) + "不能包含空字符（NUL）");
    });
}
