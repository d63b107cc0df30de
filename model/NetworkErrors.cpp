#include "model/NetworkErrors.h"

using namespace Qt::Literals::StringLiterals;

QString describeNetworkError(QNetworkReply::NetworkError code) {
    using E = QNetworkReply;
    switch (code) {
        case E::NoError:
            return u"网络请求已完成。"_s;
        case E::ConnectionRefusedError:
            return u"无法连接服务器：连接被拒绝。"_s;
        case E::RemoteHostClosedError:
            return u"网络连接已中断：服务器关闭了连接。"_s;
        case E::HostNotFoundError:
            return u"找不到服务器，请检查服务地址。"_s;
        case E::TimeoutError:
            return u"请求超时，请稍后重试。"_s;
        case E::OperationCanceledError:
            return u"网络请求已取消。"_s;
        case E::SslHandshakeFailedError:
            return u"无法建立安全连接（TLS 握手失败）。"_s;
        case E::TemporaryNetworkFailureError:
        case E::NetworkSessionFailedError:
            return u"网络暂时不可用，请检查网络连接。"_s;
        case E::BackgroundRequestNotAllowedError:
            return u"当前不允许后台网络请求。"_s;
        case E::TooManyRedirectsError:
        case E::InsecureRedirectError:
            return u"服务器的重定向无法跟随。"_s;
        case E::UnknownNetworkError:
            return u"发生未知的网络错误。"_s;
        case E::ProxyConnectionRefusedError:
            return u"代理服务器拒绝了连接，请检查代理设置。"_s;
        case E::ProxyAuthenticationRequiredError:
            return u"代理服务器要求身份验证（407），请检查代理设置中的用户名和密码。"_s;
        case E::ProxyNotFoundError:
            return u"找不到代理服务器，请检查代理设置。"_s;
        case E::ProxyTimeoutError:
            return u"代理服务器响应超时，请检查代理设置。"_s;
        case E::ProxyConnectionClosedError:
        case E::UnknownProxyError:
            return u"无法通过代理服务器连接，请检查代理设置。"_s;
        case E::ContentAccessDenied:
        case E::ContentOperationNotPermittedError:
        case E::AuthenticationRequiredError:
            return u"服务器拒绝了访问。"_s;
        case E::ContentNotFoundError:
            return u"服务器上找不到请求的地址。"_s;
        case E::ContentReSendError:
            return u"请求需要重新发送，但无法重发。"_s;
        case E::ContentConflictError:
        case E::ContentGoneError:
        case E::UnknownContentError:
            return u"服务器无法处理该请求。"_s;
        case E::ProtocolUnknownError:
        case E::ProtocolInvalidOperationError:
        case E::ProtocolFailure:
            return u"服务器的响应不符合 HTTP 协议。"_s;
        case E::InternalServerError:
        case E::OperationNotImplementedError:
        case E::ServiceUnavailableError:
        case E::UnknownServerError:
            return u"服务器出现错误。"_s;
    }
    return u"网络请求失败（错误码 %1）。"_s.arg(int(code));
}

QString NetworkError::description() const { return describeNetworkError(m_code); }
