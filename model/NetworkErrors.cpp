/*
 * Turns each network failure code into the Chinese sentence shown for it, worded so that the
 * reader learns whether the service, the proxy, TLS or the connection is at fault.
 * NetworkError::description() passes its stored code to the same function, so both ways of asking
 * give the same text.
 */
#include "model/NetworkErrors.h"

using namespace Qt::Literals::StringLiterals;

QString describeNetworkError(NetworkFailure code) {
    using F = NetworkFailure;
    // There is no default case, so a compiler that checks switches over enums can warn when a new
    // code has no sentence.
    switch (code) {
        case F::None:
            return u"网络请求已完成。"_s;
        case F::Cancelled:
            return u"网络请求已取消。"_s;
        case F::Unknown:
            return u"发生未知的网络错误。"_s;
        case F::NetworkUnreachable:
            return u"网络暂时不可用，请检查网络连接。"_s;
        case F::ServiceNotFound:
            return u"找不到服务器，请检查服务地址。"_s;
        case F::ServiceRefused:
            return u"无法连接服务器：连接被拒绝。"_s;
        case F::ServiceClosed:
            return u"网络连接已中断：服务器关闭了连接。"_s;
        case F::ServiceTimeout:
            return u"请求超时：模型服务长时间没有响应，请稍后重试。"_s;
        case F::ServiceProtocol:
            return u"服务器的响应不符合 HTTP 协议。"_s;
        case F::ServiceHeadTooBig:
            return u"服务器的响应头过长或没有结束，已停止接收。"_s;
        case F::TlsUntrusted:
            return u"无法建立安全连接：服务器的证书不受信任。"_s;
        case F::TlsWrongName:
            return u"无法建立安全连接：服务器的证书与服务地址不符。"_s;
        case F::TlsFailed:
            return u"无法建立安全连接（TLS 握手失败）。"_s;
        case F::ProxyNotFound:
            return u"找不到代理服务器，请检查代理设置。"_s;
        case F::ProxyRefused:
            return u"代理服务器拒绝了连接，请检查代理设置。"_s;
        case F::ProxyBadGateway:
            return u"代理服务器无法连接到模型服务，请检查网络或代理设置。"_s;
        case F::ProxyAuthentication:
            return u"代理服务器要求身份验证（407），请检查代理设置中的用户名和密码。"_s;
        case F::SocksAuthentication:
            return u"SOCKS 代理服务器拒绝了身份验证，请检查代理设置中的用户名和密码。"_s;
        case F::ProxyTimeout:
            return u"代理服务器响应超时，请检查代理设置。"_s;
        case F::ProxyFailed:
            return u"无法通过代理服务器连接，请检查代理设置。"_s;
    }
    // Reached only by a value outside the enumerators, such as a cast integer; it reads the same
    // as Unknown.
    return u"发生未知的网络错误。"_s;
}

QString NetworkError::description() const { return describeNetworkError(m_code); }
