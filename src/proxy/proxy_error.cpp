#include "proxy/proxy_error.h"

namespace quilvane::proxy {

std::string ProxyError::text() const {
  switch (kind) {
    case Kind::UpstreamBodyTooLarge: return fmt::format("上游响应体超过大小上限: {} 字节", bytes);
    case Kind::AlreadyRunning: return "服务器已在运行";
    case Kind::NotRunning: return "服务器未运行";
    case Kind::BindFailed: return fmt::format("地址绑定失败: {}", message);
    case Kind::StopTimeout: return "停止超时";
    case Kind::StopFailed: return fmt::format("停止失败: {}", message);
    case Kind::ForwardFailed: return fmt::format("请求转发失败: {}", message);
    case Kind::NoAvailableProvider: return "无可用的Provider";
    case Kind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case Kind::NoProvidersConfigured: return "未配置供应商";
    case Kind::ProviderUnhealthy: return fmt::format("Provider不健康: {}", message);
    case Kind::UpstreamError: return fmt::format("上游错误 (状态码 {}): {}", status, body.value_or(""));
    case Kind::MaxRetriesExceeded: return "超过最大重试次数";
    case Kind::DatabaseError: return fmt::format("数据库错误: {}", message);
    case Kind::ConfigError: return fmt::format("配置错误: {}", message);
    case Kind::TransformError: return fmt::format("格式转换错误: {}", message);
    case Kind::InvalidRequest: return fmt::format("无效的请求: {}", message);
    case Kind::Timeout: return fmt::format("超时: {}", message);
    case Kind::StreamIdleTimeout: return fmt::format("流式响应空闲超时: {}秒无数据", seconds);
    case Kind::AuthError: return fmt::format("认证失败: {}", message);
    case Kind::Internal: return fmt::format("内部错误: {}", message);
  }
  return message;
}

}  // namespace quilvane::proxy
