// Fixture content of the local knowledge base: a handful of topic and
// project articles, skills and news items, written for this dev stack.
// Dates are ISO calendar dates; the statistics report the latest one as is.

export const articles = [
  {
    id: 'topic-oidc-pkce',
    kind: 'topic',
    title: '桌面應用程式的 OIDC 登入與 PKCE',
    tags: ['OIDC', 'PKCE', '登入', '安全'],
    updated: '2025-05-12',
    summary: '原生應用程式沒有安全存放 client secret 的地方，授權碼流程必須搭配 PKCE（S256）才能防止授權碼被攔截後冒用。',
    body: [
      '桌面應用程式屬於「公開用戶端」：任何人都能拆開安裝檔，所以不能內嵌 client secret。',
      '授權碼流程搭配 PKCE 時，應用程式每次登入都產生一組隨機的 code_verifier，只把它的 SHA-256 雜湊（code_challenge）放進授權網址。',
      '換發 token 時再把原始的 code_verifier 送到 token endpoint，身分提供者比對雜湊後才核發 token。即使授權碼在自訂 URL scheme 的轉址途中被別的程式攔走，沒有 verifier 也換不到 token。',
      '建議：code_challenge_method 一律用 S256，不要用 plain；verifier 至少 32 個位元組的亂數。',
    ].join('\n\n'),
  },
  {
    id: 'topic-token-renewal',
    kind: 'topic',
    title: 'Access token 的續期策略',
    tags: ['token', 'refresh', '續期'],
    updated: '2025-06-03',
    summary: '短效 access token 配合 refresh token 定期續期，可以在不打擾使用者的情況下維持登入，同時縮小 token 外洩的影響範圍。',
    body: [
      'Access token 的壽命通常只有幾分鐘。用戶端在到期前用 refresh token 向 token endpoint 換一張新的，使用者完全不會察覺。',
      '續期的間隔要比 access token 壽命短，留一些餘裕給網路延遲；例如壽命五分鐘時每四分鐘續期一次。',
      '如果身分提供者啟用了 refresh token 輪替，每次續期都會拿到新的 refresh token，舊的立即失效；同時發出兩個續期請求的用戶端可能因此被登出，實作時要避免並行續期。',
      '續期失敗（refresh token 過期或被撤銷）時，應清除本機保存的 token，請使用者重新登入。',
    ].join('\n\n'),
  },
  {
    id: 'topic-mcp-streamable-http',
    kind: 'topic',
    title: 'MCP 的 Streamable HTTP 傳輸',
    tags: ['MCP', 'HTTP', 'SSE', 'session'],
    updated: '2025-07-21',
    summary: '每一則 JSON-RPC 訊息都是一個 HTTP POST；伺服器可以直接回 JSON，也可以回一段 event stream，並以 Mcp-Session-Id 標頭維持工作階段。',
    body: [
      '用戶端把每一則 JSON-RPC 訊息 POST 到同一個 MCP endpoint，Accept 標頭同時列出 application/json 與 text/event-stream。',
      '伺服器對 initialize 的回覆帶有 Mcp-Session-Id 標頭，之後的每個請求都要帶著這個值；伺服器不認得的 session id 會得到 404。',
      '通知（沒有 id 的訊息）只會得到 202，沒有內容。請求的回覆可以是單一 JSON 物件，或是一段 event stream，其中每一行 data: 都是一則完整的 JSON 訊息。',
      '用戶端可以送 DELETE 結束工作階段，也可以用 GET 開一條長駐的 event stream 接收伺服器主動發出的訊息。',
    ].join('\n\n'),
  },
  {
    id: 'topic-secret-service',
    kind: 'topic',
    title: '在 Linux 桌面保存憑證：Secret Service',
    tags: ['Linux', 'keyring', 'D-Bus', '憑證'],
    updated: '2025-04-28',
    summary: 'GNOME Keyring 與 KWallet 都透過 D-Bus 提供 Secret Service 介面；以屬性查找項目，解鎖的集合對同一個工作階段的程式都可讀。',
    body: [
      'Secret Service 是 freedesktop.org 定義的 D-Bus 介面，GNOME Keyring 與 KWallet 都有實作。',
      '每個項目有一組字串屬性與一段秘密值；查找時以屬性比對，例如 service 與 account。命令列工具 secret-tool 可以存、查、刪。',
      '和某些作業系統的鑰匙圈不同，Secret Service 沒有「信任的應用程式」清單：集合一旦解鎖，同一個使用者工作階段中的任何程式都能讀取。',
      '寫入秘密時請用 printf %s 之類不會多加換行的方式，否則讀回來的值會多一個換行字元。',
    ].join('\n\n'),
  },
  {
    id: 'topic-jwt-claims',
    kind: 'topic',
    title: '從 JWT 讀出使用者資訊',
    tags: ['JWT', 'claims', 'token'],
    updated: '2025-03-17',
    summary: 'JWT 的第二段是 base64url 編碼的 JSON，裡面的 sub、exp、email、preferred_username 足以顯示登入者與到期狀態。',
    body: [
      'JWT 由三段 base64url 字串組成：header、payload、signature，以句點分隔。',
      '用戶端若只是要顯示「誰登入了、token 何時到期」，解碼 payload 即可；真正的驗證（簽章、簽發者、受眾、效期）是資源伺服器的工作。',
      'exp 是自 1970 年起的秒數。顯示名稱通常依序取 email、preferred_username、sub 中第一個存在的值。',
    ].join('\n\n'),
  },
  {
    id: 'project-desktop-proxy',
    kind: 'project',
    title: '專案：桌面 MCP 代理程式',
    tags: ['MCP', 'proxy', 'stdio', '專案'],
    updated: '2025-08-04',
    summary: '讓只會講 stdio 的 AI 助理連上需要帳號的遠端知識庫：代理程式逐行轉送 JSON-RPC，並在每則訊息附上最新的 access token。',
    body: [
      '目標：AI 助理把代理程式當成本機的 stdio MCP 伺服器啟動，代理程式再把每一行訊息原封不動 POST 到遠端 MCP endpoint。',
      '每則訊息都重新從鑰匙圈讀取 access token，因此選單列程式續期或登出後，下一則訊息立即生效，不必重新啟動代理程式。',
      '遠端回 401 時，代理程式回覆一則 JSON-RPC 錯誤，提示使用者在選單列程式重新登入；網路錯誤同樣變成錯誤回覆，代理程式繼續處理下一則訊息。',
      '里程碑：第一階段完成 JSON 與 event stream 兩種回覆的轉送；第二階段加入裝置識別碼標頭。',
    ].join('\n\n'),
  },
  {
    id: 'project-kb-search',
    kind: 'project',
    title: '專案：知識庫搜尋改版',
    tags: ['搜尋', '知識庫', '專案'],
    updated: '2025-07-09',
    summary: '把舊的關鍵字比對換成依欄位加權的搜尋：標題命中權重最高，其次是標籤，最後是摘要與內文。',
    body: [
      '舊版搜尋只比對內文，常把標題完全相符的文章排在後面。',
      '新版依欄位加權：標題命中 3 分、標籤 2 分、摘要與內文各 1 分；查詢中的每個詞都必須出現在文章某處。',
      '下一步：為中文加入詞彙切分，並讓結果可以依文章類型（專題或專案）篩選。',
    ].join('\n\n'),
  },
  {
    id: 'project-menu-dashboard',
    kind: 'project',
    title: '專案：選單列儀表板',
    tags: ['儀表板', '統計', '專案'],
    updated: '2025-06-20',
    summary: '在選單列程式中顯示知識庫的概況：專題文章與專案文章篇數、技能數量，以及最新一則新聞的日期。',
    body: [
      '資料來自公開的 /api/stats，不需要登入；選單列程式每十分鐘抓一次。',
      '回覆是一個 JSON 物件：articles.topics、articles.projects、skills.total 與 news.latest_date。缺少的欄位一律以 0 或空字串顯示。',
    ].join('\n\n'),
  },
];

export const skills = [
  { id: 'skill-summarise', name: '文章摘要', description: '把一篇知識庫文章濃縮成三句重點。' },
  { id: 'skill-translate', name: '中英對照', description: '把段落翻成英文並保留專有名詞。' },
  { id: 'skill-checklist', name: '檢查清單', description: '從操作說明產生可勾選的步驟清單。' },
  { id: 'skill-incident', name: '事件回顧', description: '依時間軸整理事件經過、影響與後續行動。' },
  { id: 'skill-glossary', name: '術語表', description: '擷取文章中的術語並附上一句解釋。' },
  { id: 'skill-faq', name: '常見問答', description: '把長篇說明改寫成問與答。' },
];

export const news = [
  { date: '2025-08-18', title: '知識庫新增「MCP 的 Streamable HTTP 傳輸」專題', body: '說明 session id、202 回覆與 event stream 的用法。' },
  { date: '2025-08-11', title: '登入服務維護完成', body: '身分提供者已完成金鑰輪替，既有的登入不受影響。' },
  { date: '2025-08-04', title: '桌面 MCP 代理程式進入測試階段', body: '歡迎在內部測試群組回報問題。' },
  { date: '2025-07-21', title: '搜尋改版上線', body: '標題命中的文章會排在前面。' },
  { date: '2025-07-02', title: '新增六項寫作技能', body: '摘要、中英對照、檢查清單等技能已可在助理中使用。' },
];
