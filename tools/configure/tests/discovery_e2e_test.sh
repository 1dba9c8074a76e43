#!/usr/bin/env bash
# Cluster discovery as a user runs it: setwright-openssl-provider asks the cloud stand-in's
# management service (DescribeClusters, signed and checked by the stand-in's own verifier) for
# the cluster's HSMs, with credentials from the environment, a profile that assumes a role, a
# single sign-on profile with a cached token, a single sign-on session whose token is refreshed,
# a credential process, web identity (environment and profile), container credentials and the
# instance metadata service; the module then
# starts on the written file against a simulated cluster at those addresses and signs a TLS
# handshake. Every failure ends with status 64 and its text and leaves the file as it was.
#
#   discovery_e2e_test.sh TOOL MODULE SIM_SCRIPT STUB
set -uo pipefail
tool="$1"
module="$2"
sim_script="$3"
stub="$4"
work="$(mktemp -d)"
cluster="$work/cluster"
server_pid=
stub_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  "$sim_script" stop "$cluster" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# shellcheck source=SCRIPTDIR/e2e_lib.sh
. "$(dirname "$0")/e2e_lib.sh"

start_cluster

mkdir "$work/stub"
"$stub" --dir "$work/stub" >"$work/stub.out" 2>&1 &
stub_pid=$!
for _ in $(seq 1 600); do
  [ -s "$work/stub/control-port" ] && break
  kill -0 "$stub_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/stub/control-port" ] || { cat "$work/stub.out"; fail "the cloud stand-in did not start"; }
control="http://127.0.0.1:$(cat "$work/stub/control-port")"
endpoint="https://127.0.0.1:$(cat "$work/stub/https-port")"
ctl() { curl -sf --noproxy '*' -X "$1" "$control$2" ${3:+-d "$3"}; }

hsm() { echo "{\"HsmId\":\"$1\",\"State\":\"$2\"${3:+,\"EniIp\":\"$3\"}}"; }
ctl POST /keys '{"access_key_id":"AKIDDISCOVERY","secret":"discovery-secret"}' >/dev/null ||
  fail "the stand-in refused the key"
ctl POST /describe-clusters "{\"clusters\":[
  {\"ClusterId\":\"cluster-abc123\",\"State\":\"ACTIVE\",\"PreCoPassword\":\"pw\",\"Hsms\":[
    $(hsm h1 ACTIVE "$block.1"),$(hsm h2 ACTIVE "$block.2"),$(hsm h3 ACTIVE "$block.3"),
    $(hsm h4 ACTIVE "$block.1"),$(hsm h5 ACTIVE),$(hsm h6 DEGRADED "$block.9"),
    $(hsm h7 DELETED "$block.8")]},
  {\"ClusterId\":\"cluster-inactive\",\"Hsms\":[$(hsm i1 DEGRADED "$block.1"),
    $(hsm i2 CREATE_IN_PROGRESS "$block.2")]},
  {\"ClusterId\":\"cluster-nohsms\"},
  {\"ClusterId\":\"cluster-twice\",\"Hsms\":[$(hsm t1 ACTIVE "$block.1")]},
  {\"ClusterId\":\"cluster-twice\",\"Hsms\":[$(hsm t2 ACTIVE "$block.2")]}]}" >/dev/null ||
  fail "the stand-in refused the clusters"

home="$work/home"
mkdir -p "$home/.qelvo"
config="$work/kestrion-openssl-provider.cfg"
# A run of the tool with a clean environment: only what the case gives (NAME=VALUE words).
run_tool() {
  local -a env_words=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    env_words+=("$1")
    shift
  done
  shift
  env -i PATH="$PATH" HOME="$home" SSL_CERT_FILE="$work/stub/ca.pem" \
    QELVO_COMPVEX_METADATA_DISABLED=true "${env_words[@]}" \
    "$tool" -p "$config" --hsm-ca-cert "$cluster/hsm_ca.pem" "$@" \
    >"$work/tool.out" 2>"$work/tool.err"
}
env_keys=(QELVO_ACCESS_KEY_ID=AKIDDISCOVERY QELVO_SECRET_ACCESS_KEY=discovery-secret)
servers() { grep -o '"hostname": "[^"]*"' "$config" | sed 's/.*: "\(.*\)"/\1/' | sort | tr '\n' ' '; }
expected_servers="$block.1 $block.2 $block.3 "
discovery_requests() { ctl GET /requests | grep -o 'TolvarApiService.DescribeClusters' | wc -l; }

# 1. Credentials from the environment; the request is the one the service expects, signed.
ctl POST /reset >/dev/null
run_tool "${env_keys[@]}" -- --cluster-id cluster-abc123 --region xy-east-1 \
  --endpoint "$endpoint" --enable-standalone-mode-for-tls --enable-ephemeral-software-keys-for-tls ||
  { cat "$work/tool.err"; fail "discovery with environment credentials failed"; }
[ "$(servers)" = "$expected_servers" ] || { cat "$config"; fail "wrong servers: $(servers)"; }
[ -s "$work/tool.err" ] && { cat "$work/tool.err"; fail "a successful run wrote to standard error"; }
grep -q '"cluster_id": "cluster-abc123"' "$config" || fail "the cluster id was not written"
requests="$(ctl GET /requests)"
for expected in '"target":"/"' '"method":"POST"' 'application/x-crvx-json-1.1' \
  'Credential=AKIDDISCOVERY/[0-9]*/xy-east-1/kestrion/' \
  '"x-crvx-user-agent","[^"]* api/kestrionv2/[^"]* m/E md/http#curl-1.x"' \
  '"body":"{\\"Filters\\":{\\"clusterIds\\":\[\\"cluster-abc123\\"\]}}"'; do
  echo "$requests" | grep -q "$expected" || { echo "$requests"; fail "the request lacks $expected"; }
done
before="$(sha256sum "$config")"

# 2. Failures: status 64, the text, and the file as it was.
expect_failure() {
  local text="$1"
  shift
  run_tool "$@"
  local status=$?
  [ "$status" = 64 ] || { cat "$work/tool.err"; fail "status $status, not 64, for: $*"; }
  grep -qxF "$text" "$work/tool.err" || { cat "$work/tool.err"; fail "expected \"$text\" for: $*"; }
  [ "$(sha256sum "$config")" = "$before" ] || fail "the file changed after: $*"
}
at=(--region xy-east-1 --endpoint "$endpoint")
expect_failure "'KestrionAccessDeniedException: you may not describe this cluster'" \
  "${env_keys[@]}" -- --cluster-id cluster-denied "${at[@]}"
expect_failure "'KestrionInternalFailureException: the service failed'" \
  "${env_keys[@]}" -- --cluster-id cluster-internal "${at[@]}"
expect_failure "'KestrionInvalidRequestException: the cluster filter is not valid'" \
  "${env_keys[@]}" -- --cluster-id cluster-invalid "${at[@]}"
expect_failure "'KestrionServiceException: the service is unavailable'" \
  "${env_keys[@]}" -- --cluster-id cluster-service "${at[@]}"
expect_failure "'KestrionTagException: the tag is not valid'" \
  "${env_keys[@]}" -- --cluster-id cluster-tag "${at[@]}"
expect_failure "'unhandled error (ResourceNotFoundException)'" \
  "${env_keys[@]}" -- --cluster-id cluster-unmodelled "${at[@]}"
expect_failure "'unhandled error'" "${env_keys[@]}" -- --cluster-id cluster-malformed "${at[@]}"
expect_failure "'Invalid DescribeClusters response.'" \
  "${env_keys[@]}" -- --cluster-id cluster-nolist "${at[@]}"
expect_failure "Unable to find 'cluster-unknown' in 'xy-east-1'. Verify the cluster id and the region." \
  "${env_keys[@]}" -- --cluster-id cluster-unknown "${at[@]}"
expect_failure "Unable to find 'cluster-unknown' in 'xy-east-1'. Verify the cluster id and the region." \
  "${env_keys[@]}" -- --cluster-id cluster-unknown --endpoint "$endpoint"
expect_failure "Expected only one cluster but received 2." \
  "${env_keys[@]}" -- --cluster-id cluster-twice "${at[@]}"
expect_failure "'There must be at least one non-deleted hsm in the cluster.'" \
  "${env_keys[@]}" -- --cluster-id cluster-inactive "${at[@]}"
expect_failure "'There must be at least one non-deleted hsm in the cluster.'" \
  "${env_keys[@]}" -- --cluster-id cluster-nohsms "${at[@]}"
expect_failure "'unhandled error (InvalidSignatureException)'" \
  QELVO_ACCESS_KEY_ID=AKIDDISCOVERY QELVO_SECRET_ACCESS_KEY=not-the-secret -- \
  --cluster-id cluster-abc123 "${at[@]}"
ctl POST /reset >/dev/null
expect_failure "'Endpoint https://127.0.0.1:1 2 is an invalid URI. Please supply a valid endpoint argument to the script.'" \
  "${env_keys[@]}" -- --cluster-id cluster-abc123 --endpoint "https://127.0.0.1:1 2"
expect_failure "'Endpoint  is an invalid URI. Please supply a valid endpoint argument to the script.'" \
  "${env_keys[@]}" -- --cluster-id cluster-abc123 --endpoint ""
[ "$(discovery_requests)" = 0 ] || fail "an invalid endpoint still sent a request"
kill -0 "$stub_pid" || fail "the stand-in ended"

# 3. Throttling is retried by the client; a dispatch failure once more by discovery, with the
# notice; a time-out is not repeated.
ctl POST /reset >/dev/null
ctl POST /describe-clusters '{"throttle":2}' >/dev/null || fail "no throttle"
run_tool "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}" ||
  { cat "$work/tool.err"; fail "throttling was not retried"; }
[ "$(discovery_requests)" = 3 ] || fail "throttling: $(discovery_requests) requests, not 3"
[ -s "$work/tool.err" ] && { cat "$work/tool.err"; fail "throttling wrote a notice"; }
before="$(sha256sum "$config")"
# Throttled on every attempt: a service error, which discovery does not repeat.
ctl POST /reset >/dev/null
ctl POST /describe-clusters '{"throttle":3}' >/dev/null || fail "no throttle"
expect_failure "'unhandled error (ThrottlingException)'" \
  "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}"
[ "$(discovery_requests)" = 3 ] || fail "throttled: $(discovery_requests) requests, not 3"

notice='DescribeClusters call failed with error: CommonApiError(InternalError("dispatch failure")). Retrying the call.'
ctl POST /reset >/dev/null
ctl POST /script '{"path":"/","answers":[{"drop":"before_head","times":3}]}' >/dev/null
run_tool "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}" ||
  { cat "$work/tool.err"; fail "discovery did not recover on its second call"; }
[ "$(cat "$work/tool.err")" = "$notice" ] || { cat "$work/tool.err"; fail "no single retry notice"; }
[ "$(servers)" = "$expected_servers" ] || fail "wrong servers after the repeated call"
before="$(sha256sum "$config")"

ctl POST /reset >/dev/null
ctl POST /script '{"path":"/","answers":[{"drop":"before_head","times":0}]}' >/dev/null
expect_failure "'dispatch failure'" "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}"
[ "$(grep -cxF "$notice" "$work/tool.err")" = 1 ] || fail "the notice is not written once"

ctl POST /reset >/dev/null
ctl POST /script '{"path":"/","answers":[{"body":"{}","content_length":100,"times":0}]}' >/dev/null
expect_failure "'response error'" "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}"
grep -qxF 'DescribeClusters call failed with error: CommonApiError(ResponseError("response error")). Retrying the call.' \
  "$work/tool.err" || fail "no notice for a response error"

ctl POST /reset >/dev/null
ctl POST /script '{"path":"/","answers":[{"delay_ms":30000,"times":0}]}' >/dev/null
expect_failure "'Kestrion API call timed out.'" "${env_keys[@]}" -- --cluster-id cluster-abc123 "${at[@]}"
[ "$(discovery_requests)" = 1 ] || fail "a timed-out call was repeated"
ctl POST /reset >/dev/null

# 4. Credentials from every other source; each signs the request with what it obtained. The
# role is assumed in the profile's region: the tool's --region is for the management service only.
# The session's cached token has expired and the portal refuses it, so only a refreshed token
# gets through; the container token is read from its file.
cat >"$home/.qelvo/config" <<CONFIG
[profile disc]
role_arn = arn:qelvo:iam::1:role/discovery
source_profile = base
region = xy-east-1
[profile sso]
sso_start_url = https://start.example
sso_region = xy-east-1
sso_account_id = 111122223333
sso_role_name = Reader
[profile session]
sso_session = disc-session
sso_account_id = 111122223333
sso_role_name = Reader
[sso-session disc-session]
sso_start_url = https://start.example
sso_region = xy-east-1
[profile process]
credential_process = $work/credential-process --for discovery
[profile webid]
role_arn = arn:qelvo:iam::1:role/web
web_identity_token_file = $work/web-identity-token
CONFIG
cat >"$work/credential-process" <<'PROCESS'
#!/bin/sh
[ "$*" = "--for discovery" ] || exit 3
echo '{"Version": 1, "AccessKeyId": "AKIDDISCOVERY", "SecretAccessKey": "discovery-secret"}'
PROCESS
chmod +x "$work/credential-process"
echo web-identity-discovery >"$work/web-identity-token"
echo -n stub-container-token >"$work/container-token"
session_cache="$home/.qelvo/sso/cache/$(printf %s disc-session | sha1sum | cut -d' ' -f1).json"
cat >"$home/.qelvo/credentials" <<CREDENTIALS
[base]
qelvo_access_key_id = AKIDDISCOVERY
qelvo_secret_access_key = discovery-secret
CREDENTIALS
mkdir -p "$home/.qelvo/sso/cache"
echo '{"accessToken": "sso-access-discovery", "expiresAt": "2099-01-01T00:00:00Z"}' \
  >"$home/.qelvo/sso/cache/$(printf %s https://start.example | sha1sum | cut -d' ' -f1).json"
echo '{"accessToken": "expired", "expiresAt": "2001-01-01T00:00:00Z", "refreshToken": "r1",
  "clientId": "disc-client", "clientSecret": "disc-client-secret",
  "registrationExpiresAt": "2099-01-01T00:00:00Z"}' >"$session_cache"
chmod 644 "$session_cache"
mkdir "$work/empty-home"
http="http://127.0.0.1:$(cat "$work/stub/http-port")"
for case in "role QELVO_PROFILE=disc QELVO_ENDPOINT_URL_VTOK=$endpoint/vtok" \
  "sso QELVO_PROFILE=sso QELVO_ENDPOINT_URL_SSO=$endpoint/sso" \
  "session QELVO_PROFILE=session QELVO_ENDPOINT_URL_SSO=$endpoint/sso QELVO_ENDPOINT_URL_SSOOIDC=$endpoint/oidc" \
  "process QELVO_PROFILE=process" \
  "webid QELVO_PROFILE=webid QELVO_ENDPOINT_URL_VTOK=$endpoint/vtok" \
  "webid-env HOME=$work/empty-home QELVO_WEB_IDENTITY_TOKEN_FILE=$work/web-identity-token QELVO_ROLE_ARN=arn:qelvo:iam::1:role/web QELVO_ENDPOINT_URL_VTOK=$endpoint/vtok" \
  "container HOME=$work/empty-home QELVO_CONTAINER_CREDENTIALS_FULL_URI=$http/container/authorized-credentials QELVO_CONTAINER_AUTHORIZATION_TOKEN_FILE=$work/container-token" \
  "hostmeta HOME=$work/empty-home QELVO_COMPVEX_METADATA_DISABLED=false QELVO_COMPVEX_METADATA_SERVICE_ENDPOINT=$http"; do
  read -r name words <<<"$case"
  # shellcheck disable=SC2086
  run_tool $words -- --cluster-id cluster-abc123 "${at[@]}" ||
    { cat "$work/tool.err"; fail "discovery with $name credentials failed"; }
  [ "$(servers)" = "$expected_servers" ] || fail "wrong servers with $name credentials"
  # The stand-in's keys carry the issuing service in their prefix.
  signer="$(ctl GET /requests | grep -o 'Credential=[A-Z0-9]*' | tail -1)"
  case "$name" in
    role) [[ "$signer" == Credential=ASIAVTOK* ]] ;;
    sso | session) [[ "$signer" == Credential=ASIASSO* ]] ;;
    process) [ "$signer" = Credential=AKIDDISCOVERY ] ;;
    webid*) [[ "$signer" == Credential=ASIAWEBID* ]] ;;
    container) [[ "$signer" == Credential=ASIACONTVEX* ]] ;;
    hostmeta) [[ "$signer" == Credential=ASIAHOSTMETA* ]] ;;
  esac || fail "the $name run signed with $signer"
done
# The refreshed session token was written back for the next run, readable by its owner only.
grep -q '"accessToken":"sso-access-' "$session_cache" || { cat "$session_cache"; fail "the refreshed token was not saved"; }
grep -q '"refreshToken":"sso-refresh-' "$session_cache" || fail "the new refresh token was not saved"
[ "$(stat -c %a "$session_cache")" = 600 ] || fail "the token cache is mode $(stat -c %a "$session_cache")"
# A web identity token the token service refuses, and a wrong container token: status 64, the file
# as it was.
before="$(sha256sum "$config")"
echo -n invalid >"$work/web-identity-token"
expect_failure "'dispatch failure'" QELVO_PROFILE=webid QELVO_ENDPOINT_URL_VTOK="$endpoint/vtok" -- \
  --cluster-id cluster-abc123 "${at[@]}"
echo -n wrong >"$work/container-token"
expect_failure "'dispatch failure'" HOME="$work/empty-home" \
  QELVO_CONTAINER_CREDENTIALS_FULL_URI="$http/container/authorized-credentials" \
  QELVO_CONTAINER_AUTHORIZATION_TOKEN_FILE="$work/container-token" -- --cluster-id cluster-abc123 "${at[@]}"

# 5. The module starts on the discovered addresses and the cluster signs a handshake.
sign_handshake "$config" disc-ec
echo "PASS: discovery found $block.1-3 with every credential source, failed cleanly, and the cluster signed"
