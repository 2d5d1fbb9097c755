// The prices the program ships with, in US dollars per million tokens, and corrections of earlier ones.
#include <fmt/format.h>

#include "base/log.h"
#include "store/schema.h"

namespace quilvane {
namespace {

// Fills the model_pricing table with the built-in prices and moves rows that still hold an earlier
// built-in price to the current one. seed_model_pricing adds the models the table lacks and leaves
// present rows alone, so a price changed in kBuiltInPrices does not reach a database that already
// has the model. refresh_model_pricing_seed closes that gap: it seeds first, then runs
// kPriceCorrections from top to bottom, each touching a row whose four prices still match the old
// ones. A price change needs both tables edited, with the last correction ending on the same texts
// as the built-in row.
struct PriceRow {
  // The fields are views of string literals, which live as long as the program, so binding them
  // raises no question of lifetime. Table rows fill them by position and they share one type, so
  // the compiler does not notice two swapped prices. Prices stay text and keep their spelling: 1.5
  // and 1.50 are the same amount but different stored values, and a later correction of that row
  // must quote the one that was used.
  std::string_view model_id, display_name, input, output, cache_read, cache_creation;
};

/// Texts are stored as they stand here; a correction compares them character by character.
constexpr PriceRow kBuiltInPrices[] = {
    {"claude-fable-5-1", "Claude Fable 5.1", "10", "50", "0.25", "12.50"},
    {"claude-fable-5", "Claude Fable 5", "10", "50", "1.00", "12.50"},
    {"claude-opus-5", "Claude Opus 5", "5", "25", "0.5", "6.25"},
    {"claude-opus-4-8", "Claude Opus 4.8", "5", "25", "0.5", "6.25"},
    {"claude-sonnet-5", "Claude Sonnet 5", "2", "10", "0.20", "2.50"},
    {"claude-opus-4-7", "Claude Opus 4.7", "5", "25", "0.5", "6.25"},
    {"claude-opus-4-6", "Claude Opus 4.6", "5", "25", "0.5", "6.25"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", "3", "15", "0.3", "3.75"},
    {"claude-opus-4-6-20260206", "Claude Opus 4.6", "5", "25", "0.5", "6.25"},
    {"claude-sonnet-4-6-20260217", "Claude Sonnet 4.6", "3", "15", "0.3", "3.75"},
    {"claude-opus-4-5-20251101", "Claude Opus 4.5", "5", "25", "0.5", "6.25"},
    {"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "3", "15", "0.30", "3.75"},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "1", "5", "0.10", "1.25"},
    {"claude-opus-4-20250514", "Claude Opus 4", "15", "75", "1.50", "18.75"},
    {"claude-opus-4-1-20250805", "Claude Opus 4.1", "15", "75", "1.5", "18.75"},
    {"claude-sonnet-4-20250514", "Claude Sonnet 4", "3", "15", "0.3", "3.75"},
    {"claude-3-5-haiku-20241022", "Claude 3.5 Haiku", "0.80", "4", "0.08", "1"},
    {"claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", "3", "15", "0.3", "3.75"},
    {"gpt-6-astra", "GPT-6 Astra", "10", "50", "1", "12.5"},
    {"gpt-5.6-sol", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50"},
    {"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25"},
    {"gpt-5.6", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-low", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-medium", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-high", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-xhigh", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-minimal", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.5", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-low", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-medium", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-high", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-xhigh", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-minimal", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.4", "GPT-5.4", "2.5", "15", "0.25", "0"},
    {"gpt-5.4-mini", "GPT-5.4 Mini", "0.75", "4.5", "0.075", "0"},
    {"gpt-5.4-nano", "GPT-5.4 Nano", "0.2", "1.25", "0.02", "0"},
    {"gpt-5.2", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-low", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-medium", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-high", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-xhigh", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-low", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-medium", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-high", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-xhigh", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-low", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-medium", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-high", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-xhigh", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.1", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-low", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-medium", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-high", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-minimal", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex", "GPT-5.1 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-mini", "GPT-5.1 Codex Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5.1-codex-max", "GPT-5.1 Codex Max", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-max-high", "GPT-5.1 Codex Max", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-max-xhigh", "GPT-5.1 Codex Max", "1.25", "10", "0.125", "0"},
    {"gpt-5", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-low", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-medium", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-high", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-minimal", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-low", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-medium", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-high", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"o3", "OpenAI o3", "2", "8", "0.5", "0"},
    {"o4-mini", "OpenAI o4-mini", "1.1", "4.4", "0.275", "0"},
    {"gpt-4.1", "GPT-4.1", "2", "8", "0.5", "0"},
    {"gpt-4.1-mini", "GPT-4.1 Mini", "0.4", "1.6", "0.1", "0"},
    {"gpt-4.1-nano", "GPT-4.1 Nano", "0.1", "0.4", "0.025", "0"},
    {"gemini-3.8-flash", "Gemini 3.8 Flash", "0.75", "3.75", "0.075", "0"},
    {"gemini-3.7-flash", "Gemini 3.7 Flash", "0.75", "3.75", "0.075", "0"},
    {"gemini-3.6-flash", "Gemini 3.6 Flash", "0.75", "3.75", "0.075", "0"},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", "1.5", "9", "0.15", "0"},
    {"gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite", "0.3", "2.5", "0.03", "0"},
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", "2", "12", "0.2", "0"},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite", "0.25", "1.5", "0.025", "0"},
    {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", "0.25", "1.5", "0.025", "0"},
    {"gemini-3-pro-preview", "Gemini 3 Pro Preview", "2", "12", "0.2", "0"},
    {"gemini-3-flash-preview", "Gemini 3 Flash Preview", "0.5", "3", "0.05", "0"},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", "1.25", "10", "0.125", "0"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", "0.3", "2.5", "0.03", "0"},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "0.1", "0.4", "0.01", "0"},
    {"gemini-2.0-flash", "Gemini 2.0 Flash", "0.1", "0.4", "0.025", "0"},
    {"doubao-seed-code", "Doubao Seed Code", "0.17", "1.11", "0.02", "0"},
    {"doubao-seed-2-0-pro", "Doubao Seed 2.0 Pro", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-code", "Doubao Seed 2.0 Code", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-code-preview-latest", "Doubao Seed 2.0 Code Preview", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "0.08", "0.50", "0.017", "0"},
    {"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "0.03", "0.31", "0.0056", "0"},
    {"deepseek-v3.2", "DeepSeek V3.2", "0.28", "0.42", "0.028", "0"},
    {"deepseek-v3.1", "DeepSeek V3.1", "0.55", "1.67", "0.055", "0"},
    {"deepseek-v3", "DeepSeek V3", "0.28", "1.11", "0.028", "0"},
    {"deepseek-chat", "DeepSeek Chat", "0.44", "1.32", "0.014", "0"},
    {"deepseek-reasoner", "DeepSeek Reasoner", "0.44", "1.32", "0.014", "0"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", "0.44", "1.32", "0.014", "0"},
    {"deepseek-v4-flash-0731", "DeepSeek V4 Flash", "0.44", "1.32", "0.014", "0"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", "1.32", "3.96", "0.044", "0"},
    {"kimi-k2-thinking", "Kimi K2 Thinking", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-0905", "Kimi K2 0905", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-turbo", "Kimi K2 Turbo", "1.11", "8.06", "0.14", "0"},
    {"kimi-k2.5", "Kimi K2.5", "0.60", "3.00", "0.10", "0"},
    {"kimi-k2.6", "Kimi K2.6", "0.95", "4", "0.16", "0"},
    {"kimi-k2.7-code", "Kimi K2.7 Code", "0.95", "4", "0.19", "0"},
    {"kimi-k2.7-code-highspeed", "Kimi K2.7 Code HighSpeed", "1.9", "8", "0.38", "0"},
    {"kimi-k3", "Kimi K3", "3", "15", "0.3", "0"},
    {"k3", "Kimi K3", "3", "15", "0.3", "0"},
    {"minimax-m2.1", "MiniMax M2.1", "0.30", "1.20", "0.03", "0.375"},
    {"minimax-m2.1-lightning", "MiniMax M2.1 Lightning", "0.27", "2.33", "0.03", "0"},
    {"minimax-m2", "MiniMax M2", "0.30", "1.20", "0.03", "0.375"},
    {"minimax-m2.5", "MiniMax M2.5", "0.30", "1.20", "0.03", "0.375"},
    {"minimax-m2.7", "MiniMax M2.7", "0.3", "1.2", "0.06", "0.375"},
    {"minimax-m2.7-highspeed", "MiniMax M2.7 Highspeed", "0.60", "2.40", "0.06", "0.375"},
    {"minimax-m3", "MiniMax M3", "0.30", "1.20", "0.06", "0"},
    {"glm-4.7", "GLM-4.7", "0.6", "2.2", "0.11", "0"},
    {"glm-4.6", "GLM-4.6", "0.6", "2.2", "0.11", "0"},
    {"glm-5", "GLM-5", "1", "3.2", "0.2", "0"},
    {"glm-5.1", "GLM-5.1", "1.4", "4.4", "0.26", "0"},
    {"glm-5.2", "GLM-5.2", "1.4", "4.4", "0.26", "0"},
    {"glm-5.3", "GLM-5.3", "1.4", "4.4", "0.26", "0"},
    {"glm-5.3-flash", "GLM-5.3-Flash", "0.15", "0.5", "0.03", "0"},
    {"glm-5-turbo", "GLM-5-Turbo", "0.69", "3.034", "0.166", "0"},
    {"mimo-v2-flash", "MiMo V2 Flash", "0.09", "0.29", "0.009", "0"},
    {"mimo-v2-pro", "MiMo V2 Pro", "0.435", "0.87", "0.0036", "0"},
    {"mimo-v2.5", "MiMo V2.5", "0.14", "0.29", "0.0028", "0"},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro", "0.435", "0.87", "0.0036", "0"},
    {"qwen3.6-plus", "Qwen3.6 Plus", "0.325", "1.95", "0.065", "0"},
    {"qwen3.6-flash", "Qwen3.6 Flash", "0.1875", "1.125", "0.0375", "0"},
    {"qwen3.5-plus", "Qwen3.5 Plus", "0.26", "1.56", "0.052", "0"},
    {"qwen3-max", "Qwen3 Max", "0.78", "3.90", "0", "0"},
    {"qwen3-coder-plus", "Qwen3 Coder Plus", "0.65", "3.25", "0.13", "0"},
    {"qwen3-coder-flash", "Qwen3 Coder Flash", "0.195", "0.975", "0.039", "0"},
    {"grok-4.6", "Grok 4.6", "2", "6", "0.5", "0"},
    {"grok-4.5", "Grok 4.5", "2", "6", "0.30", "0"},
    {"grok-4.3", "Grok 4.3", "1.25", "2.5", "0.2", "0"},
    {"grok-4.20-0309-reasoning", "Grok 4.20 Reasoning", "1.25", "2.50", "0.20", "0"},
    {"grok-4.20-0309-non-reasoning", "Grok 4.20", "1.25", "2.50", "0.20", "0"},
    {"grok-4-1-fast-reasoning", "Grok 4.1 Fast Reasoning", "0.2", "0.5", "0.05", "0"},
    {"grok-4-1-fast-non-reasoning", "Grok 4.1 Fast Non-Reasoning", "0.2", "0.5", "0.05", "0"},
    {"grok-4", "Grok 4", "3", "15", "0.75", "0"},
    {"grok-code-fast-1", "Grok Build 0.1 (Code Fast Alias)", "1", "2", "0.20", "0"},
    {"grok-build-0.1", "Grok Build 0.1", "1", "2", "0.2", "0"},
    {"grok-3", "Grok 3", "3", "15", "0.75", "0"},
    {"grok-3-mini", "Grok 3 Mini", "0.3", "0.5", "0.075", "0"},
    {"mistral-medium-3.5", "Mistral Medium 3.5", "1.5", "7.5", "0.15", "0"},
    {"codestral-2508", "Codestral 2508", "0.3", "0.9", "0.03", "0"},
    {"devstral-2-2512", "Devstral 2", "0.40", "2", "0.04", "0"},
    {"mistral-large-3-2512", "Mistral Large 3", "0.50", "1.50", "0.05", "0"},
    {"magistral-medium", "Magistral Medium", "2", "5", "0", "0"},
    {"command-a", "Cohere Command A", "2.50", "10", "0", "0"},
    {"command-r-plus", "Cohere Command R+", "2.5", "10", "0", "0"},
    {"command-r", "Cohere Command R", "0.15", "0.6", "0", "0"},
    {"o3-pro", "OpenAI o3-pro", "20", "80", "0", "0"},
    {"o3-mini", "OpenAI o3-mini", "0.55", "2.20", "0.55", "0"},
    {"o1", "OpenAI o1", "15", "60", "7.50", "0"},
    {"o1-mini", "OpenAI o1-mini", "1.1", "4.4", "0.55", "0"},
    {"codex-mini", "Codex Mini", "1.5", "6", "0.375", "0"},
    {"gpt-5-mini", "GPT-5 Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5-nano", "GPT-5 Nano", "0.05", "0.40", "0.005", "0"},
};

// One step from an old price to a newer one for a single model. Several entries can share a model
// for two reasons. They may form a chain, as for deepseek-chat, where 0.27, 1.10, 0.07 and 0
// become 0.14, 0.28, 0.0028 and 0, and a later entry takes those to 0.44, 1.32, 0.014 and 0. Or
// they may be alternatives, as for gpt-5.6-luna, where old rows with cache creation 1.25 and with
// 0 both go straight to the same new price.
struct PriceCorrection {
  // The id picks the row, while the name is no condition: a row whose prices match gets this name
  // even if it held another one.
  std::string_view model_id, display_name;
  // The price the row holds after this entry. In a chain it must equal, text for text, the was_
  // fields of the next entry for the same model; otherwise a row starting at the oldest price
  // would stop halfway. In the last entry for a model it equals the model's row in kBuiltInPrices,
  // so older and newer databases end with the same price.
  std::string_view input, output, cache_read, cache_creation;
  // The price a row must still hold, in the spelling it was stored with. Claude Sonnet 5 expects
  // 3, 15, 0.30 and 3.75; a row with 0.3 as its cache read price would not match. All four must
  // agree, which protects an edited price: change one of the four and the entry passes the row by.
  // These texts must not be tidied, since that would cut off the rows they are there to find.
  std::string_view was_input, was_output, was_cache_read, was_cache_creation;
};

/// In order: a model with several entries has its oldest price set first, so one pass reaches today's.
constexpr PriceCorrection kPriceCorrections[] = {
    {"claude-sonnet-5", "Claude Sonnet 5", "2", "10", "0.20", "2.50", "3", "15", "0.30", "3.75"},
    {"grok-4.5", "Grok 4.5", "2", "6", "0.30", "0", "2", "6", "0.50", "0"},
    {"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25", "1", "6", "0.10", "1.25"},
    {"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25", "1", "6", "0.10", "0"},
    {"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50", "2.50", "15", "0.25", "3.125"},
    {"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50", "2.50", "15", "0.25", "0"},
    {"deepseek-chat", "DeepSeek Chat", "0.14", "0.28", "0.0028", "0", "0.27", "1.10", "0.07", "0"},
    {"deepseek-reasoner", "DeepSeek Reasoner", "0.14", "0.28", "0.0028", "0", "0.55", "2.19", "0.14", "0"},
    {"minimax-m3", "MiniMax M3", "0.30", "1.20", "0.06", "0", "0.60", "2.40", "0.12", "0"},
    {"gpt-5.6-sol", "GPT-5.6 Sol", "5", "30", "0.50", "6.25", "5", "30", "0.50", "0"},
    {"glm-4.7", "GLM-4.7", "0.6", "2.2", "0.11", "0", "0.39", "1.75", "0.04", "0"},
    {"glm-4.6", "GLM-4.6", "0.6", "2.2", "0.11", "0", "0.28", "1.11", "0.03", "0"},
    {"grok-4.20-0309-reasoning", "Grok 4.20 Reasoning", "1.25", "2.50", "0.20", "0", "2", "6", "0.20", "0"},
    {"grok-4.20-0309-non-reasoning", "Grok 4.20", "1.25", "2.50", "0.20", "0", "2", "6", "0.20", "0"},
    {"kimi-k2.5", "Kimi K2.5", "0.60", "3.00", "0.10", "0", "0.60", "2.50", "0.10", "0"},
    {"minimax-m2.5", "MiniMax M2.5", "0.15", "0.95", "0.03", "0", "0.12", "0.95", "0.03", "0"},
    {"devstral-2-2512", "Devstral 2", "0.40", "2", "0.04", "0", "0.40", "0.90", "0.04", "0"},
    {"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "0.08", "0.50", "0.017", "0", "0.25", "2", "0", "0"},
    {"doubao-seed-2-0-pro", "Doubao Seed 2.0 Pro", "0.47", "2.37", "0.09", "0", "0.47", "2.37", "0", "0"},
    {"doubao-seed-2-0-code", "Doubao Seed 2.0 Code", "0.47", "2.37", "0.09", "0", "0.47", "2.37", "0", "0"},
    {"doubao-seed-2-0-code-preview-latest", "Doubao Seed 2.0 Code Preview", "0.47", "2.37", "0.09", "0",
     "0.47", "2.37", "0", "0"},
    {"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "0.03", "0.31", "0.0056", "0", "0.03", "0.31", "0", "0"},
    {"mimo-v2-pro", "MiMo V2 Pro", "0.435", "0.87", "0.0036", "0", "1", "3", "0", "0"},
    {"mimo-v2.5", "MiMo V2.5", "0.14", "0.29", "0.0028", "0", "0.09", "0.29", "0.009", "0"},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro", "0.435", "0.87", "0.0036", "0", "1", "3", "0", "0"},
    {"qwen3.6-plus", "Qwen3.6 Plus", "0.325", "1.95", "0.065", "0", "0.325", "1.95", "0", "0"},
    {"qwen3.5-plus", "Qwen3.5 Plus", "0.26", "1.56", "0.052", "0", "0.26", "1.56", "0", "0"},
    {"qwen3-coder-plus", "Qwen3 Coder Plus", "0.65", "3.25", "0.13", "0", "0.65", "3.25", "0", "0"},
    {"qwen3-coder-flash", "Qwen3 Coder Flash", "0.195", "0.975", "0.039", "0", "0.195", "0.975", "0", "0"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", "0.14", "0.28", "0.0028", "0", "0.14", "0.28", "0.028", "0"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", "0.435", "0.87", "0.003625", "0", "1.68", "3.36", "0.14", "0"},
    {"glm-5", "GLM-5", "1", "3.2", "0.2", "0", "0.72", "2.30", "0", "0"},
    {"glm-5.1", "GLM-5.1", "1.4", "4.4", "0.26", "0", "0.95", "3.15", "0", "0"},
    {"grok-code-fast-1", "Grok Build 0.1 (Code Fast Alias)", "1", "2", "0.20", "0", "0.20", "1.50", "0.02",
     "0"},
    {"deepseek-chat", "DeepSeek Chat", "0.44", "1.32", "0.014", "0", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-reasoner", "DeepSeek Reasoner", "0.44", "1.32", "0.014", "0", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", "0.44", "1.32", "0.014", "0", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-v4-flash-0731", "DeepSeek V4 Flash", "0.44", "1.32", "0.014", "0", "0.14", "0.28", "0.0028",
     "0"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", "1.32", "3.96", "0.044", "0", "0.435", "0.87", "0.003625", "0"},
    {"gemini-3.6-flash", "Gemini 3.6 Flash", "0.75", "3.75", "0.075", "0", "1.50", "7.50", "0.15", "0"},
    {"gpt-5.6-sol", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6-low", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6-medium", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6-high", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6-xhigh", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"gpt-5.6-minimal", "GPT-5.6 Sol", "4", "20", "0.40", "5", "5", "30", "0.50", "6.25"},
    {"minimax-m2", "MiniMax M2", "0.30", "1.20", "0.03", "0.375", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.1", "MiniMax M2.1", "0.30", "1.20", "0.03", "0.375", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.5", "MiniMax M2.5", "0.30", "1.20", "0.03", "0.375", "0.15", "0.95", "0.03", "0"},
};

}  // namespace

// Offers each built-in row to the table through one prepared statement. A model already present
// keeps its name and prices, so calling this again on a filled table adds nothing. No transaction
// is opened here: if a row fails, the loop ends and the rows before it stay, unless the caller has
// a transaction open on the connection and rolls it back. A second run then skips those rows and
// goes on with the rest.
Result<> seed_model_pricing(sql::Connection& connection) {
  // OR IGNORE makes SQLite skip a row that breaks a uniqueness constraint instead of reporting an
  // error. A plain INSERT would end the loop at the first model already stored, and OR REPLACE
  // would overwrite prices that were edited. The skip counts as success, so the check on run()
  // below does not see it.
  auto statement = connection.prepare(
      "INSERT OR IGNORE INTO model_pricing (model_id, display_name, input_cost_per_million, "
      "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) VALUES (?1, "
      "?2, ?3, "
      "?4, ?5, ?6)");
  if (!statement)
    return fail(AppError::database(fmt::format("准备模型定价语句失败: {}", statement.error().detail())));
  // The table may list a model under several ids, such as gpt-5.5, gpt-5.5-low and gpt-5.5-high,
  // and each id becomes a row of its own. A new price for such a model means changing each of
  // those lines, and each id needs its own correction.
  for (const PriceRow& row : kBuiltInPrices) {
    // The arguments go to ?1 to ?6 in this order, which has to follow the column list of the
    // INSERT; input and output are both text, so swapping them would go unnoticed.
    statement->bind_all(row.model_id, row.display_name, row.input, row.output, row.cache_read,
                        row.cache_creation);
    // A failure here is a real database error, as duplicates were already ignored. It ends the
    // loop, and refresh_model_pricing_seed then applies no corrections.
    if (auto inserted = statement->run(); !inserted) {
      return fail(AppError::database(fmt::format("插入模型定价失败: {}", inserted.error().detail())));
    }
  }
  log::info("已插入 {} 条默认模型定价数据", std::size(kBuiltInPrices));
  return {};
}

// Adds missing models, then moves rows at a known old price to the current one; a price that no
// entry names stays untouched. It can be repeated: after one pass no row holds a price that an
// entry still looks for, so a second pass changes nothing. This rests on chains that lead forward:
// an entry whose new price equals the was_ price of an earlier entry for that model would make
// each pass change the row again. Like the seeding, it opens no transaction.
Result<> refresh_model_pricing_seed(sql::Connection& connection) {
  // The rows added here already hold the final prices, which match no was_ fields, so the
  // corrections below pass them by.
  TRY(seed_model_pricing(connection));
  // The order of the table matters because each UPDATE sees what the one before it left. For
  // gpt-5.6-sol, a row with 5, 30, 0.50 and 0 first gets cache creation 6.25, and a later entry
  // finds exactly that and sets 4, 20, 0.40 and 5. With the two swapped, the row would end this
  // pass at 6.25 and need another call to reach 5. New corrections therefore go after the existing
  // ones for their model.
  for (const PriceCorrection& c : kPriceCorrections) {
    // The old prices are part of the WHERE clause, so checking and changing are one statement and
    // no separate read is needed. ?1 is the model, ?2 to ?6 are the new name and prices, ?7 to ?10
    // the old prices, in the order of the arguments below. A row that is up to date already, or
    // holds some other price, does not match, and the UPDATE then succeeds with nothing changed.
    const auto corrected = connection.execute(
        "UPDATE model_pricing SET display_name = ?2, input_cost_per_million = ?3, output_cost_per_million = "
        "?4, "
        "cache_read_cost_per_million = ?5, cache_creation_cost_per_million = ?6 WHERE model_id = ?1 AND "
        "input_cost_per_million = ?7 AND output_cost_per_million = ?8 AND cache_read_cost_per_million = ?9 "
        "AND "
        "cache_creation_cost_per_million = ?10",
        c.model_id, c.display_name, c.input, c.output, c.cache_read, c.cache_creation, c.was_input,
        c.was_output, c.was_cache_read, c.was_cache_creation);
    // The number of changed rows is not looked at, since zero is an expected result; a failed
    // statement is what stops the pass.
    if (!corrected) {
      return fail(AppError::database(
          fmt::format("修复模型 {} 定价失败: {}", c.model_id, corrected.error().detail())));
    }
  }
  return {};
}

}  // namespace quilvane
