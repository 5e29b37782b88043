"""configure and the gzip switches. Anything that depends on the environment or on a fresh
client state runs the module in a child process (run_module below)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import vevorav_eduzid as vz

GZIP_KEY = "vyr_genai_lib.api.connection.gzip_threshold"

# Logging is set up before the import: the module reads each logger's level on first use.
PRELUDE = """
import asyncio, json, logging, sys

class _Collect(logging.Handler):
    def emit(self, record):
        print("LOG %s %s %s" % (record.levelname, record.name, record.getMessage()), flush=True)

root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(_Collect())

import vevorav_eduzid as vz
"""


def run_module(code, tmp_path, env=None):
    """Runs `code` after PRELUDE in a fresh interpreter; returns (stdout lines, log lines)."""
    child_env = {k: v for k, v in os.environ.items()
                 if not k.startswith(("VYR_", "QUORL_")) and k not in ("HOSTNAME", "COMPUTERNAME")}
    child_env["VYR_LOCAL_DATA_DIR"] = str(tmp_path / "data")
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    lines = proc.stdout.splitlines()
    logs = [line[4:] for line in lines if line.startswith("LOG ")]
    out = [line for line in lines if not line.startswith("LOG ")]
    return out, logs


def has_log(logs, level, text):
    return any(line.startswith(level + " ") and text in line for line in logs)


def test_offline_without_credentials(tmp_path):
    out, logs = run_module("print(vz.configure())", tmp_path)
    assert out == ["True"]
    assert has_log(logs, "INFO", "Operating in offline mode with default configuration.")
    assert has_log(logs, "DEBUG", "Failed to configure API endpoints: Invalid config endpoint: API base_url is not set")
    assert has_log(logs, "DEBUG", "OBO initialization skipped (enableOBO=false)")


def test_external_service_configuration(fake_service, tmp_path):
    fake_service.answer("/v1/config", method="GET", json={"vyr_genai_lib": {"api": {"connection": {"gzip_threshold": 4096}}}})
    key = "sk-test-0123456789abcdefghijklmnop"
    out, logs = run_module(f"""
        print(vz.configure(api_key={key!r}, quorl_host=[{fake_service.url!r}], timeout_secs=5))
        # Overrides win over the document for the same key; nested and dotted forms are one.
        print(vz.configure(config_override={{"vyr_genai_lib.api.connection": {{"gzip_threshold": 2048}}}}))
    """, tmp_path, env={"VYR_API_KEY": "other", "VYR_QUORL_HOST": "https://unused.example"})
    assert out == ["True", "True"]
    reqs = fake_service.requests()
    assert [(r.method, r.path) for r in reqs] == [("GET", "/v1/config")] * 2
    assert all(r.headers["authorization"] == "Bearer " + key for r in reqs)
    assert reqs[0].headers["user-agent"].startswith("VYR.voroved/0.1.0 (")
    assert has_log(logs, "DEBUG", "Set gzip_threshold to 4096")
    assert has_log(logs, "DEBUG", "Set gzip_threshold to 2048")
    assert has_log(logs, "DEBUG", "Successfully retrieved existing API configuration (preventing env override)")
    assert has_log(logs, "DEBUG", "API endpoints configured successfully")
    assert not any("0123456789" in line for line in logs)


def test_the_service_host_is_not_put_into_the_document(fake_service, tmp_path):
    # The host of the call serves the requests but does not become api.base_url, so relative
    # endpoints do not resolve and the requests keep the base URL with the default paths.
    code = f"print(vz.configure(api_key='k', quorl_host={fake_service.url!r}))"
    out, logs = run_module(code, tmp_path)
    assert out == ["True"]
    assert has_log(logs, "DEBUG", "Failed to configure API endpoints: Invalid config endpoint: API base_url is not "
                                  "set and endpoint '/v1/config' must be absolute URL.")
    assert not has_log(logs, "DEBUG", "API endpoints configured successfully")
    # A document that names its host itself does set it.
    fake_service.answer("/v1/config", method="GET", json={"quorl_host": fake_service.url})
    out, logs = run_module(code, tmp_path)
    assert out == ["True"]
    assert has_log(logs, "DEBUG", "API endpoints configured successfully")


def test_environment_credentials_with_a_bare_host(fake_service, tmp_path):
    host = "127.0.0.1:%d" % fake_service.port
    # An api_key without quorl_host is not used: the environment's credentials are.
    out, logs = run_module("print(vz.configure(api_key='param-key')); print(vz.configure())", tmp_path,
                           env={"VYR_API_KEY": "env-key", "VYR_QUORL_HOST": host})
    assert out == ["True", "True"]
    assert has_log(logs, "DEBUG", "Successfully retrieved API configuration from environment variables")
    # The second call goes through the stored endpoints, which carry the scheme of the host.
    reqs = fake_service.requests()
    assert [(r.method, r.path) for r in reqs] == [("GET", "/v1/config")] * 2
    assert all(r.headers["authorization"] == "Bearer env-key" for r in reqs)


@pytest.mark.parametrize("status,body,warning", [
    (401, "nope", "Failed to retrieve existing API configuration: Invalid API key."),
    (500, "down", "Failed to retrieve existing API configuration: Server returned error 500: down."),
    (200, "[1, 2]", "Failed to convert API configuration to map: Configuration error: Expected a JSON object"),
])
def test_soft_failures_of_the_service(fake_service, tmp_path, status, body, warning):
    fake_service.answer("/v1/config", status=status, body=body)
    out, logs = run_module(f"print(vz.configure(api_key='k', quorl_host={fake_service.url!r}))", tmp_path)
    assert out == ["True"]
    assert has_log(logs, "WARNING", warning)


def test_failures_with_environment_credentials_show_the_error_form(fake_service, tmp_path):
    fake_service.answer("/v1/config", status=500, body='down "now"')
    out, logs = run_module("print(vz.configure())", tmp_path,
                           env={"VYR_API_KEY": "k", "VYR_QUORL_HOST": fake_service.url})
    assert out == ["True"]
    assert has_log(logs, "WARNING", 'Failed to retrieve API configuration from environment: API error: ServerError '
                                    '{ status: 500, message: "down \\"now\\"" }. Falling back to default configuration.')
    out, logs = run_module("print(vz.configure())", tmp_path,
                           env={"VYR_API_KEY": "k", "VYR_QUORL_HOST": "https://exa mple.com"})
    assert out == ["True"]
    assert has_log(logs, "WARNING", 'Failed to retrieve API configuration from environment: API error: '
                                    'InvalidHostUrl("Invalid URL: ')


def test_unreachable_host_is_retried_then_skipped(fake_service, tmp_path):
    url = fake_service.url
    fake_service.close_port()
    out, logs = run_module(f"""
        print(vz.configure(api_key='k', quorl_host={url!r}, max_retries=2, initial_backoff=0.01))
    """, tmp_path)
    assert out == ["True"]
    assert has_log(logs, "WARNING", "Failed to retrieve existing API configuration: Service unavailable after 2 "
                                    "attempts. Check if %s is running and reachable." % url)


@pytest.mark.parametrize("host", [
    "{url}/?token={key}",
    "{url}?Access_Token={key}&region=eu",
    "{url}/?api%5Fkey={key}",
    "{url}#access_token={key}",
    "http://{key}@127.0.0.1:{port}",
    "http://svc:{key}@127.0.0.1:{port}/?sig={key}",
])
def test_no_credential_of_the_host_reaches_a_log_record(fake_service, tmp_path, host):
    key = "Kq7cRedentialMaterial0042"
    host = host.format(url=fake_service.url, port=fake_service.port, key=key)
    out, logs = run_module(f"""
        print(vz.configure(api_key='k', quorl_host={host!r}, max_retries=1))
        try:  # storage and queue URLs are logged too; the fake's empty reply fails the post
            vz.post_object('bucket', 'obj', b'zz')
        except RuntimeError as e:
            print(e)
    """, tmp_path, env={"VYR_QUORL_HOST": host})
    assert out[0] == "True"
    assert fake_service.requests(), "the service was asked"
    # The records that show URLs are there, with the credential masked.
    assert has_log(logs, "DEBUG", "Resolved endpoint URL: ")
    assert has_log(logs, "DEBUG", "Constructed URL: ")
    assert any("****" in line for line in logs if "Resolved endpoint URL: " in line)
    assert not [line for line in logs if key in line]


@pytest.mark.parametrize("code,warning,offline", [
    # With a key the host would be used; without one, or behind a stored key, it is not, but an
    # unusable host is still reported.
    ("print(vz.configure(api_key='k', quorl_host='https://exa mple.com'))", "Invalid Quorl host URL: Invalid URL: ",
     True),
    ("print(vz.configure(quorl_host='https://exa mple.com'))", "Invalid Quorl host URL: Invalid URL: ", True),
    ("print(vz.configure(quorl_host=['http://', 'https://exa mple.com']))",
     "Invalid Quorl host URL: No valid hosts provided", True),
    ("vz.configure(api_key='k', quorl_host='http://127.0.0.1:9', max_retries=1)\n"
     "print(vz.configure(api_key='', quorl_host='https://exa mple.com'))", "Invalid Quorl host URL: Invalid URL: ",
     False),
])
def test_invalid_explicit_host_is_reported(tmp_path, code, warning, offline):
    out, logs = run_module(code, tmp_path)
    assert out == ["True"]
    warnings = [line for line in logs if line.startswith("WARNING ") and "Ignoring invalid quorl_host" in line]
    assert len(warnings) == 1 and warning in warnings[0], logs
    assert has_log(logs, "INFO", "Operating in offline mode") == offline


def test_a_usable_host_list_is_not_reported(tmp_path):
    out, logs = run_module("print(vz.configure(quorl_host=['http://', 'svc.invalid']))", tmp_path)
    assert out == ["True"]
    assert not any("Ignoring invalid quorl_host" in line for line in logs)


def test_connection_arguments_need_a_key_or_a_configured_api(fake_service, tmp_path):
    # Without a key the host is not used and the connection arguments change nothing.
    out, logs = run_module(f"""
        print(vz.configure(quorl_host={fake_service.url!r}, timeout_secs=5, max_retries=2))
        print(vz.configure(timeout_secs=5))
    """, tmp_path)
    assert out == ["True", "True"]
    assert not has_log(logs, "DEBUG", "API configuration parameters updated.")
    assert fake_service.requests() == []
    # With a key they are applied; a later call without a host applies its own to the stored API.
    out, logs = run_module(f"""
        print(vz.configure(api_key='k', quorl_host={fake_service.url!r}, timeout_secs=5))
        print(vz.configure(max_retries=3))
    """, tmp_path)
    assert out == ["True", "True"]
    assert logs.count("DEBUG voroved.quorl_apis API configuration parameters updated.") == 2


def test_requests_go_through_the_proxy_of_the_environment(fake_service, tmp_path):
    # The fake stands in for a forward proxy: it receives the absolute URL of the request.
    env = {"http_proxy": fake_service.url, "no_proxy": "", "NO_PROXY": "", "all_proxy": "", "ALL_PROXY": ""}
    out, logs = run_module("print(vz.configure(api_key='k', quorl_host='http://config.service.invalid'))",
                           tmp_path, env=env)
    assert out == ["True"]
    reqs = fake_service.requests()
    assert [(r.method, r.path) for r in reqs] == [("GET", "http://config.service.invalid/v1/config")]
    assert reqs[0].headers["authorization"] == "Bearer k"


def test_each_call_builds_the_registry_of_the_current_deployment(tmp_path):
    # The internal deployment's row for the deployment identifier exists only while the two
    # deployment variables are set; a call after setting them loads through it.
    cfg = tmp_path / "internal.json"
    cfg.write_text("{}")
    out, logs = run_module(f"""
        import os
        vz.configure()
        logging.getLogger("test").info("second call")
        os.environ["VYR_CONFIG_FILE"] = {str(cfg)!r}
        os.environ["VYR_DEPLOYMENT_ID"] = "dep-1"
        vz.configure()
    """, tmp_path)
    marker = logs.index("INFO test second call")
    row = "Configuration key 'internal.deployment_id' (resolved from 'internal.deployment_id') not found"
    assert not any(row in line for line in logs[:marker])
    assert any(row in line for line in logs[marker:])


def test_internal_deployment_reads_the_configuration_file(tmp_path):
    cfg = tmp_path / "internal.json"
    cfg.write_text(json.dumps({"vyr_genai_lib": {"api": {"connection": {"gzip_threshold": 5000}}}}))
    out, logs = run_module("print(vz.configure())", tmp_path,
                           env={"VYR_CONFIG_FILE": str(cfg), "VYR_DEPLOYMENT_ID": "dep-1"})
    assert out == ["True"]
    assert has_log(logs, "DEBUG", "Internal Deployment Mode - reading configuration from " + str(cfg))
    assert has_log(logs, "DEBUG", "Set gzip_threshold to 5000")
    assert has_log(logs, "DEBUG", "Failed to configure API endpoints: Invalid graph_query endpoint: "
                                  "Endpoint 'graph_query' is not available in Internal Deployment Mode")

    cfg.write_bytes(b"{not json")
    out, logs = run_module("print(vz.configure())", tmp_path,
                           env={"VYR_CONFIG_FILE": str(cfg), "VYR_DEPLOYMENT_ID": "dep-1"})
    assert out == ["True"]
    assert has_log(logs, "WARNING", "Failed to read internal configuration file: JSON serialization error: ")


def test_a_client_that_cannot_be_rebuilt_is_fatal(tmp_path):
    # A host name holding a line feed makes every user agent, and so every client build, invalid.
    out, logs = run_module("""
        try:
            vz.configure()
        except RuntimeError as e:
            print(e)
    """, tmp_path, env={"HOSTNAME": "bad\nhost"})
    assert len(out) == 1
    assert out[0].startswith('Failed to initialize configuration: API error: Other("Failed to create HTTP client '
                             'with max_pool_size 10: ')


def test_awaitable_inside_a_running_loop(tmp_path):
    out, logs = run_module("""
        async def main():
            pending = vz.configure(config_override={"%s": 300})
            print(type(pending).__name__)
            print(await pending)
        asyncio.run(main())
    """ % GZIP_KEY, tmp_path)
    assert out == ["Future", "True"]
    assert has_log(logs, "DEBUG", "Set gzip_threshold to 300")


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"quorl_host": 5}, RuntimeError, "quorl_host must be a string, list of strings, or None"),
    ({"quorl_host": ["a.example", 1]}, RuntimeError, "quorl_host must be a string, list of strings, or None"),
    ({"config_override": {1: 2}}, RuntimeError,
     "Failed to convert config_override: Dictionary key is not a string: 1"),
    ({"config_override": {"a": float("nan")}}, RuntimeError, "Failed to convert config_override: "),
    ({"config_override": [1]}, TypeError, "argument 'config_override'"),
    ({"api_key": 5}, TypeError, "argument 'api_key'"),
    ({"timeout_secs": 2.5}, TypeError, "argument 'timeout_secs'"),
    ({"timeout_secs": -1}, OverflowError, ""),
    ({"max_retries": 2**64}, OverflowError, ""),
    ({"initial_backoff": "x"}, TypeError, "argument 'initial_backoff'"),
    ({"colour": 1}, TypeError, "configure() got an unexpected keyword argument 'colour'"),
])
def test_argument_errors_before_any_work(kwargs, exc, text):
    with pytest.raises(exc) as info:
        vz.configure(**kwargs)
    assert str(info.value).startswith(text)


def test_gzip_switches(tmp_path):
    assert vz.enable_gzip_compression.__text_signature__ == "(threshold)"
    assert vz.disable_gzip_compression.__text_signature__ == "()"
    with pytest.raises(OverflowError):
        vz.enable_gzip_compression(-1)
    with pytest.raises(TypeError):
        vz.enable_gzip_compression()
    out, logs = run_module("""
        print(vz.enable_gzip_compression(0))
        print(vz.disable_gzip_compression())
        vz.configure(config_override={"%s": 100})
    """ % GZIP_KEY, tmp_path)
    assert out == ["None", "None"]
    assert has_log(logs, "INFO", "Gzip compression re-enabled with threshold: 256")
    assert has_log(logs, "INFO", "Gzip compression disabled for all API requests")
    # A configured threshold replaces the switch and is never below 256.
    assert has_log(logs, "DEBUG", "Set gzip_threshold to 256")


def test_registration_order():
    names = vz.__all__
    assert names.index("HttpContext") < names.index("configure") < names.index("get_global_output_directory")
    assert names.index("build_info") < names.index("disable_gzip_compression") < names.index("enable_gzip_compression")
